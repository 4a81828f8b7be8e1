#pragma once
// The push settings shared by Kindle mail, WebDAV upload and the LAN server:
// the record without passwords lives in the settings table under
// "push.config". The two passwords live in the desktop's secret store when
// one runs; without one, in credential files of the user's private
// configuration folder (one per library and kind), scrambled and
// Base64-encoded, written for the owner only (the push page says so). A file
// left from a run without a store moves into the store as soon as one answers.
// Each is kept with the server it was typed for, and neither place is one the
// data folder can reach. Passwords never leave the back end: answers carry
// only the flags and where the passwords are kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

struct PushSettings {
    std::string kindle_email;
    std::string kindle_sender_email;
    std::string smtp_host;
    std::uint16_t smtp_port = 587;
    std::string smtp_user;
    std::string smtp_password;
    bool has_smtp_password = false;
    std::string webdav_url;
    std::string webdav_dir;
    std::string webdav_user;
    std::string webdav_password;
    bool has_webdav_password = false;
    // As the user saved it on this computer (in the user's settings file);
    // the data folder's record is not read for it.
    std::uint16_t http_port = 8080;
    // The LAN server comes up with the push page only when the user asked for
    // it: the user's own switch (in the user's settings file), set by
    // switching it on here and cleared by switching it off, decides; the
    // data folder's record is not read for it.
    bool http_auto_start = false;
    // Answers only: "keyring" (the desktop's secret store) or "file".
    std::string password_store = "file";
};

// Reads the record from an object (every key optional, others skipped) or an
// array of up to 14 values in field order.
core::Result<PushSettings> read_push_settings(const core::json::Value& v);
// The stored form: every field but the two passwords, compact. Answers add
// "passwordStore" at the end.
std::string push_settings_view_json(const PushSettings& s, bool answer = false);

// The position-dependent XOR of the credential files: byte i becomes
// b[i] ^ low8(i * multiplier) ^ mask. Its own inverse.
struct CredScramble {
    std::uint8_t multiplier = 0xA7;
    std::uint8_t mask = 0x5C;
};
std::string scramble_cred_bytes(std::string_view bytes, const CredScramble& key);

// A credential file's bytes: the text scrambled with the built-in scramble and
// Base64-encoded. Decoding never fails: text that does not decode gives "".
std::string decode_cred_text(std::string_view text);
std::string encode_cred_text(std::string_view secret);

// The stored settings, ports normalised, flags from the credential files,
// passwords not read.
store::AppResult<PushSettings> load_push_settings(store::AppState& state);
// A stored password belongs to the server it was typed for: its scheme,
// host, port and user (and for WebDAV the address's path, below which every
// upload goes), kept with it (in the secret store and the file alike) as the
// text these give. Another address in the settings gets no password.
std::string smtp_server_key(const PushSettings& s);
// Words refusing a WebDAV address that carries an account or password
// before its host ("name:password@"), which would be kept and shown in the
// clear with the address; none for any other address.
std::optional<std::string> webdav_address_secret_words(std::string_view url);
std::string webdav_server_key(std::string_view url, std::string_view user);
// Who logs in to the SMTP server: the user, else the sender address.
std::string smtp_login_user(const PushSettings& s);

// The Kindle address the user's books go to with the user's mail login is
// the user's own choice: a save records it in the user's settings file (one
// per library), a send goes only to the address recorded there, and the
// settings answer it where the data folder's record names another. None when
// nothing is recorded.
core::Result<std::optional<std::string>> confirmed_kindle_email(store::AppState& state);
// The same for the sender address, where it is not the mail login itself (a
// separate SMTP user is set): the From line and the envelope's sender, which
// gets the failure reports (with the book) and the Kindle service's answers.
core::Result<std::optional<std::string>> confirmed_sender_email(store::AppState& state);
// The form both sides are compared in: trimmed, ASCII letters in lower case.
std::string kindle_email_key(std::string_view address);
// A WebDAV remote folder as an upload uses it: trimmed, no "/" at either end.
std::string webdav_folder(std::string_view folder);
// The remote folder the user saved on this computer ("" for the address
// itself); an upload goes only there, and the settings answer it in place of
// the data folder's record. None when nothing is saved.
core::Result<std::optional<std::string>> confirmed_webdav_dir(store::AppState& state);

enum class PasswordKind { smtp, webdav };
struct StoredPassword {
    std::string secret;      // "" when none is kept for the server or it cannot be read
    bool elsewhere = false;  // one is kept, but not for this server
    // The data folder holds a password file of an older version, which is
    // never read, or (`in_keyring`) the secret store holds only a password an
    // older version moved in from such a file: the user is asked to type the
    // password again.
    bool left_behind = false;
    bool in_keyring = false;
};
// Why no password goes, for `left_behind`, in words.
std::string left_behind_words(PasswordKind kind, bool in_keyring);
// Never fails.
StoredPassword read_stored_password(store::AppState& state, PasswordKind kind, std::string_view server);

// Stored passwords to drop (a save's "forgetSmtpPassword", "forgetWebdavPassword").
struct ForgetPasswords {
    bool smtp = false;
    bool webdav = false;
};

// The body of `save_push_settings`: forgets what it is told to, stores the
// passwords given, then the view.
store::AppResult<PushSettings> save_push_settings(store::AppState& state, PushSettings s, ForgetPasswords forget = {});

}  // namespace kordo::app
