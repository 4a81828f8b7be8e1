#include "src/app/invoke.hpp"

#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "epub-core/src/base/json.hpp"
#include "src/app/crash_hook.hpp"
#include "src/app/dispatcher.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/app/events.hpp"
#include "src/app/setup.hpp"
#include "src/app/state.hpp"

namespace kordo::app {

namespace {

constexpr std::string_view USAGE =
    "usage: kordo invoke NAME [JSON]\n"
    "  JSON   the call's arguments as one JSON value (default {}); \"-\" reads it from stdin\n"
    "  --bytes  sends stdin as a raw-bytes payload instead\n";

std::string read_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

struct Outcome {
    bool ok = false;
    std::string json;
};

}  // namespace

int run_invoke(int argc, char** argv) {
    install_crash_hook();
    if (argc < 3 || argc > 4) {
        std::fputs(USAGE.data(), stderr);
        return 2;
    }

    Call call;
    call.command = argv[2];
    if (argc == 4) {
        std::string_view arg = argv[3];
        if (arg == "--bytes") {
            std::string raw = read_stdin();
            call.payload.is_bytes = true;
            call.payload.bytes.assign(raw.begin(), raw.end());
        } else {
            std::string text = arg == "-" ? read_stdin() : std::string(arg);
            if (auto parsed = core::json::parse(text); !parsed) {
                std::fprintf(stderr, "kordo invoke: the arguments are not JSON: %s\n", parsed.error().c_str());
                return 2;
            }
            call.payload.json = std::move(text);
        }
    }

    auto state = setup_app();
    if (!state) {
        std::string description = "Failed to setup app: error encountered during setup hook: " + state.error();
        report_caught_failure(description);
        std::fprintf(stderr, "%s\n", description.c_str());
        return 1;
    }

    static std::mutex err_mu;
    set_event_sink([](std::string_view name, std::string_view payload) {
        std::lock_guard lock(err_mu);
        std::string line;
        line.reserve(name.size() + payload.size() + 2);
        line.append(name).append(" ").append(payload).append("\n");
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });

    auto answered = std::make_shared<std::promise<Outcome>>();
    auto future = answered->get_future();
    auto once = std::make_shared<std::once_flag>();
    call.respond = [answered, once](bool ok, std::string json) {
        std::call_once(*once, [&] { answered->set_value(Outcome{ok, std::move(json)}); });
    };
    const std::string name = call.command;
    Outcome outcome;
    if (!dispatch_command(std::move(call))) {
        outcome = Outcome{false, core::json::quote(not_found_text(name))};
    } else {
        outcome = future.get();
    }
    // The task that answered may still be unwinding; let it end before the
    // process tears down its statics.
    wait_for_tasks();
    kill_engines_on_exit();

    std::fwrite(outcome.json.data(), 1, outcome.json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    set_event_sink(nullptr);
    set_app_state(nullptr);
    return outcome.ok ? 0 : 1;
}

}  // namespace kordo::app
