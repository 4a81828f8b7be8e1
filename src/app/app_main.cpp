#include "src/app/app_main.hpp"

#include <cstdio>
#include <system_error>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "epub-core/src/base/product.hpp"
#include "epub-core/src/base/signal_stack.hpp"
#include "platform/src/opener.hpp"
#include "platform/src/relaunch.hpp"
#include "platform/src/single_instance.hpp"
#include "platform/src/window_module.hpp"
#include "src/app/context.hpp"
#include "src/app/crash_hook.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/events.hpp"
#include "src/app/exe_path.hpp"
#include "src/app/opening.hpp"
#include "src/app/setup.hpp"
#include "src/app/user_config.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/update/update_apply.hpp"

namespace kordo::app {

namespace {

struct ContextJob {
    const platform::FrontEndBundle* front_end;
    std::optional<AppContext> context;
};

void* run_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    core::ensure_signal_stack();
    try {
        job->context = generate_context(*job->front_end);
    } catch (const std::exception& e) {
        report_caught_failure(e.what());
    }
    return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack; a failure
// there is reported and ends the program with status 101.
AppContext build_context(const platform::FrontEndBundle& front_end) {
    ContextJob job{&front_end, std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK) != 0 ||
        pthread_create(&thread, &attr, run_context_thread, &job) != 0) {
        throw std::runtime_error("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fputs("the generated context failed during its creation\n", stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// Said on standard error when there is no window to show it in; the program then ends with 1.
void no_window(const std::string& why) {
    std::fprintf(stderr, "无法打开窗口：%s\n不带窗口时可以用 kordo invoke 命令（见 README）。\n", why.c_str());
}

}  // namespace

int run_app(int argc, char** argv, const platform::FrontEndBundle& front_end) {
    // 1. Every later failure is reported.
    install_crash_hook();

    // 2. A root start through sudo or pkexec hands over to the user's own copy.
    if (platform::relaunch_deelevated(argc, argv)) return 0;

    // Without a display GTK would abort with no word; say why before it loads.
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        no_window("没有图形显示（DISPLAY/WAYLAND_DISPLAY 未设置）");
        return 1;
    }

    // The window's libraries come in only now, with the module beside us.
    auto dir = executable_dir();
    auto module = dir ? platform::load_window_module(*dir)
                      : std::unexpected(std::string("the program's folder is unknown"));
    const bool display = module && (*module)->init_display();
    if (module && !display) {
        const char* named = env_set("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : std::getenv("DISPLAY");
        no_window(std::string("无法连接图形显示 ") + named);
        return 1;
    }
    if (display) {
        set_crash_dialog([window = *module](const std::string& caption, const std::string& text) {
            window->show_message_box(caption, text, platform::MessageKind::error, false);
        });
    }

    // 3. One instance per session.
    if (platform::acquire_instance_lock(SINGLE_INSTANCE_NAME) == platform::InstanceLock::already_running) {
        if (display) {
            (*module)->show_message_box(ALREADY_RUNNING_CAPTION, ALREADY_RUNNING_TEXT, platform::MessageKind::info,
                                        true);
        }
        return 0;
    }

    // 4. The application context.
    AppContext context = build_context(front_end);

    // 5. The window shell with its opener, dialogs, set-up hook and dispatcher.
    if (!module) throw std::runtime_error("Kordo 启动失败: " + module.error());
    if (!display) throw std::runtime_error("Kordo 启动失败: cannot open the display");
    std::unique_ptr<platform::WindowShell> window_shell = (*module)->make_shell(context.config);
    platform::WindowShell& shell = *window_shell;
    run_sync_commands_off_thread();
    shell.set_call_handler([](Call call) { return dispatch_command(std::move(call)); });
    set_event_sink([&shell](std::string_view name, std::string_view payload) { shell.emit(name, payload); });
    set_shell_opener(ShellOpener{[](std::string_view url) { return platform::open_with_desktop(url); },
                                 executable_dir()});

    // 6. The event loop; the set-up hook runs once it is ready, then the main window opens.
    shell.run([&shell, window = *module]() -> std::expected<void, std::string> {
        auto state = setup_app();
        if (!state) return std::unexpected(state.error());
        // An update that its script could not finish was put back; the user hears why
        // once the window is up (the box waits on a thread of its own).
        // So is an engine in the data folder that is not run.
        for (auto notice : {settle_finished_update(**state), ignored_ocr_engine_notice(**state)}) {
            if (!notice) continue;
            try {
                std::thread([window, text = *notice] {
                    window->show_message_box(std::string(core::PRODUCT_NAME), text, platform::MessageKind::warning,
                                             false);
                }).detach();
            } catch (const std::system_error&) {
                std::fprintf(stderr, "%s\n", notice->c_str());  // no thread to wait on the box
            }
        }
        platform::WindowSpec main_window;
        main_window.label = "main";
        main_window.page = "index.html";
        main_window.title = std::string(core::PRODUCT_NAME);
        main_window.width = 1280;
        main_window.height = 800;
        main_window.min_width = 1024;
        main_window.min_height = 680;
        main_window.decorated = false;
        // The page's own storage lives with the user, not in the data folder.
        if (auto profile = web_view_profile((*state)->root)) {
            main_window.data_dir = std::move(profile->data);
            main_window.cache_dir = std::move(profile->cache);
        } else {
            std::fprintf(stderr, "窗口的网页数据只保存在内存中，关闭后不保留：%s\n", profile.error().c_str());
        }
        return shell.create_window(main_window);
    });
    // No OCR engine outlives the window.
    kill_engines_on_exit();
    set_event_sink(nullptr);
    set_shell_opener(std::nullopt);
    return 0;
}

int app_main(int argc, char** argv) { return run_app(argc, argv, embedded_front_end()); }

}  // namespace kordo::app
