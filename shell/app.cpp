#include "shell/app.h"

#include "common/identity.h"
#include "common/runtime.h"
#include "layout/layout.h"
#include "shell/app_icon.h"
#include "shell/bridge.h"
#include "shell/web_view.h"

#include <string>

namespace shell {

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
    run_event_loop();
    // A download may be writing or unpacking on the blocking pool; joining it would keep the
    // process alive after its window is gone.
    end_process(EXIT_WINDOW_CLOSED);
}

} // namespace shell
