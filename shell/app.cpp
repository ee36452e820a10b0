#include "shell/app.h"

#include "common/identity.h"
#include "common/runtime.h"
#include "layout/layout.h"
#include "shell/app_icon.h"
#include "shell/bridge.h"
#include "shell/web_view.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace shell {

namespace {

[[noreturn]] void fail_start(std::string const& cause) {
    std::cerr << FATAL_START_TEXT << cause << '\n';
    end_process(EXIT_START_FAILED);
}

} // namespace

void run_application(std::span<Command const> commands, std::span<PageFile const> page_files) {
    auto invoke_key = generate_invoke_key();
    if (!invoke_key)
        fail_start(invoke_key.error());

    // None of these is ever destroyed: the process ends in end_process, while command tasks that
    // use the runtime and the bridge may still be under way on the workers.
    common::Runtime runtime;
    Bridge bridge(std::move(*invoke_key), commands, runtime, layout::data_folder);

    if (auto toolkit = initialize_toolkit(); !toolkit)
        fail_start(toolkit.error());
    auto view = WebView::create({common::PRODUCT_NAME, WINDOW_WIDTH, WINDOW_HEIGHT}, page_files,
                                application_icon_images(), bridge);
    if (!view)
        fail_start(view.error());
    (*view)->load(std::string{ENTRY_URI});
    run_event_loop();
    // A download may be writing or unpacking on the blocking pool; joining it would keep the
    // process alive after its window is gone.
    end_process(EXIT_WINDOW_CLOSED);
}

void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace shell
