#pragma once
// `push_kindle`: mails a finished book to the user's Kindle address through
// the user's own SMTP account (libcurl; TLS always: implicit on port 465,
// STARTTLS required elsewhere). The password stays in this process's memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

// One message: every value the sender needs.
struct KindleMail {
    std::string from;
    std::string to;
    std::string subject;
    std::string file_path;
    std::string attachment_name;
    std::string host;
    std::uint16_t port = 587;
    std::string user;
    std::string password;
    std::string ca_pem;  // the certificate authorities to trust (PEM); empty: the system's
};

// How a send ended when it did not succeed.
struct MailFailure {
    bool not_started = false;  // the sender could not be set up at all
    std::string text;          // what went wrong, in words; may be blank
};

// Sends the message; nothing or the failure.
std::optional<MailFailure> send_kindle_mail(const KindleMail& mail);

// An address for a mail header and the SMTP envelope: no white space, control
// characters or angle brackets, so that it cannot add headers or recipients.
bool is_safe_mail_address(std::string_view address);

// RFC 2047 encoded words (UTF-8, Base64) when the text is not plain printable
// ASCII; several words are folded onto lines of their own.
std::string encode_header_text(std::string_view text);

// The attachment's "Content-Disposition" header; a name too long for one line
// goes as RFC 2231 continuations on folded lines.
std::string content_disposition(std::string_view name);

// A mail server's own certificate authority (PEM) lies in the user's private
// configuration folder under this name, never in the data folder: whoever
// can write there must not choose whom the password goes to.
inline constexpr std::string_view SMTP_CA_FILE_NAME = "smtp-ca.pem";
// The setting of older versions that named such a file; no longer read but
// to say so.
inline constexpr std::string_view OLD_SMTP_CA_FILE_KEY = "push.smtpCaFile";
// The PEM text of that file, "" when there is none.
core::Result<std::string> smtp_ca_pem(store::AppState& state);

store::AppResult<std::string> push_kindle(store::AppState& state, std::string_view file_path);

}  // namespace kordo::app
