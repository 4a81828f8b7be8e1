/*
 * Runs a single command from the terminal, or inside a test, with no window. invoke_call reads the
 * words into a Call, sets the application up, routes events to the error stream, dispatches, and
 * blocks until the answer is there. Set-up must precede the dispatch because command bodies need
 * the application state, and tasks must have ended before that state is dropped.
 */
#include "src/app/invoke.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/product.hpp"
#include "src/app/crash_hook.hpp"
#include "src/app/dispatcher.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/app/events.hpp"
#include "src/app/setup.hpp"
#include "src/app/state.hpp"
#include "src/commands/books.hpp"
#include "src/update/update_apply.hpp"

namespace kordo::app {

namespace {

constexpr std::string_view USAGE =
    "usage: kordo invoke NAME [JSON]\n"
    "  JSON   the call's arguments as one JSON value (default {}); \"-\" reads it from stdin\n"
    "  --bytes  sends stdin as a raw-bytes payload instead\n";

constexpr std::string_view PROGRAM_HELP =
    "用法：\n"
    "  kordo                      打开程序窗口（需要图形显示）\n"
    "  kordo invoke 命令 [JSON]   不开窗口，执行窗口里的一个命令：答复以 JSON 写到标准输出，\n"
    "                             进度写到标准错误；成功退出码为 0，失败为 1，用法错误为 2\n"
    "  kordo invoke --help        列出全部命令\n"
    "  kordo --help               显示本说明\n"
    "  kordo --version            显示版本\n"
    "JSON 是命令的参数对象（默认 {}），写 - 时从标准输入读取。\n"
    "数据文件夹：程序旁的 data 文件夹（可写时），否则 ~/.local/share/com.kordo.epubcreator/Kordo；\n"
    "设置了环境变量 KORDO_DATA_DIR 时用它指定的文件夹。\n";

// The help of `kordo invoke`: how to call, then every command of the table.
std::string invoke_help() {
    std::string out = "用法：kordo invoke 命令 [JSON]\n"
                      "  JSON      命令的参数对象（默认 {}）；写 - 时从标准输入读取\n"
                      "  --bytes   把标准输入的内容作为字节参数发送\n"
                      "命令：\n";
    for (const CommandInfo& c : command_table()) {
        out.append("  ").append(c.name).append("\n");
    }
    return out;
}

// Reads to the end of input and keeps every byte, including a final newline, which matters for
// --bytes.
std::string read_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

struct Outcome {
    bool ok = false;
    std::string json;
};

}  // namespace

// Usage errors and malformed JSON return 2 before set-up runs. A failed set-up or a failed command
// returns 1.
int invoke_call(std::span<const std::string> args, const SetupEnv& env, const InvokeStreams& io) {
    if (args.empty() || args.size() > 2) {
        io.write_err(USAGE);
        return 2;
    }
    // Help counts only as the sole word: "--help {}" is treated as a command of that name and ends
    // as not found.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        io.write_out(invoke_help());
        return 0;
    }

    Call call;
    call.command = args[0];
    if (args.size() == 2) {
        const std::string& arg = args[1];
        if (arg == "--bytes") {
            std::string raw = io.read_input();
            call.payload.is_bytes = true;
            call.payload.bytes.assign(raw.begin(), raw.end());
        } else {
            std::string text = arg == "-" ? io.read_input() : arg;
            // The parsed value serves only as a check, and the text is passed on as it was
            // written. Any JSON value gets through here, such as 3, not just an object.
            if (auto parsed = core::json::parse(text); !parsed) {
                io.write_err("kordo invoke: the arguments are not JSON: " + parsed.error() + "\n");
                return 2;
            }
            call.payload.json = std::move(text);
        }
    }

    auto state = setup_app(env);
    if (!state) {
        std::string description = "Failed to setup app: error encountered during setup hook: " + state.error();
        report_caught_failure(description);
        io.write_err(description + "\n");
        return 1;
    }

    // An update finished by its script since the last start: said once, here.
    if (auto notice = settle_finished_update(**state)) io.write_err(*notice + "\n");
    if (auto notice = ignored_ocr_engine_notice(**state)) io.write_err(*notice + "\n");

    // Events may arrive from several threads. The lock, and building the whole line before one
    // write, keep two events from mixing. The 2 in the reserve is the space and the newline.
    auto err_mu = std::make_shared<std::mutex>();
    set_event_sink([err_mu, write = io.write_err](std::string_view name, std::string_view payload) {
        std::lock_guard lock(*err_mu);
        std::string line;
        line.reserve(name.size() + payload.size() + 2);
        line.append(name).append(" ").append(payload).append("\n");
        write(line);
    });

    // Shared because std::function needs a copyable target and a promise can only be moved.
    auto answered = std::make_shared<std::promise<Outcome>>();
    auto future = answered->get_future();
    auto once = std::make_shared<std::once_flag>();
    call.respond = [answered, once](bool ok, std::string json) {
        // A second set_value would throw, so later answers are dropped and the first one stands.
        std::call_once(*once, [&] { answered->set_value(Outcome{ok, std::move(json)}); });
    };
    // Copied now because `call` is moved away in the dispatch, while the "not found" text still
    // needs the name.
    const std::string name = call.command;
    Outcome outcome;
    if (!dispatch_command(std::move(call))) {
        // The call was released unanswered, so waiting on the future would yield no result. The
        // text is quoted to keep the output valid JSON.
        outcome = Outcome{false, core::json::quote(not_found_text(name))};
    } else {
        outcome = future.get();
    }
    // The task that answered may still be unwinding; let it end before the
    // process tears down its statics.
    wait_for_tasks();
    kill_engines_on_exit();
    wait_for_folder_removals();

    io.write_out(outcome.json + "\n");
    // Sink and state are cleared so that a further call in the same process, as in a test, starts
    // afresh.
    set_event_sink(nullptr);
    set_app_state(nullptr);
    return outcome.ok ? 0 : 1;
}

bool is_help_option(std::string_view arg) {
    return arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V";
}

int run_help(std::string_view option) {
    std::string out = fmt::format("{} {}\n", core::PRODUCT_NAME, core::PRODUCT_VERSION);
    // The product and version line is printed for each option, and only the help options add the
    // usage text.
    if (option == "--help" || option == "-h") out += PROGRAM_HELP;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int run_invoke(int argc, char** argv) {
    install_crash_hook();
    // Skips the program name and "invoke": four words leave two. The min keeps the range empty,
    // not reversed, when fewer than two words exist.
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    const InvokeStreams io{
        .read_input = read_stdin,
        .write_out =
            [](std::string_view s) {
                // Written by length, because a string_view need not end in a null character.
                std::fwrite(s.data(), 1, s.size(), stdout);
                std::fflush(stdout);
            },
        .write_err =
            [](std::string_view s) {
                std::fwrite(s.data(), 1, s.size(), stderr);
                std::fflush(stderr);
            },
    };
    return invoke_call(args, detect_setup_env(), io);
}

}  // namespace kordo::app
