#include "shell/web_view.h"

// Linked with a backend: the web view over the engine that backend builds.
namespace shell {

Result<std::unique_ptr<WebView>> WebView::create(WindowSettings const& settings, std::span<PageFile const> page_files,
                                                 std::span<IconImage const> icon, Bridge& bridge) {
    EngineSettings const engine{settings, icon, web_view_policy(), [&bridge] { return bridge.app().data_folder(); }};
    return create_with([&engine](WebEngineEvents& events) { return create_web_engine(engine, events); }, page_files,
                       bridge);
}

} // namespace shell
