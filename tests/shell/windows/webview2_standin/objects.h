#pragma once

#include "com.h"

#include <string>

// The runtime's objects, as the exports and the environment hand them out.
namespace standin {

// The environment the loader's export creates; it keeps the user data folder it was given.
ICoreWebView2Environment* make_environment(std::wstring user_data_folder);

// The controller of a web view in `parent`, with its core web view.
ICoreWebView2Controller* make_controller(HWND parent);

// What a response made by CreateWebResourceResponse holds, for the web view to hand the driver.
struct ResponseContent {
    int status = 0;
    std::string reason;
    std::string headers;
    std::string body;
};
// False for a response the environment did not make.
bool read_response(ICoreWebView2WebResourceResponse* response, ResponseContent& content);

} // namespace standin
