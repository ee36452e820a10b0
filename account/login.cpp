#include "account/login.h"

#include "api_client/api_client.h"

#include <utility>

namespace account {

namespace {

common::Task<Result<common::AuthTokens>> tokens_of(common::Task<Result<api_client::LoginResponse>> request) {
    auto response = co_await std::move(request);
    if (!response)
        co_return Error{std::move(response).error()};
    co_return common::AuthTokens{std::move(response->access), std::move(response->refresh)};
}

} // namespace

common::Task<Result<common::AuthTokens>> login(std::string username, std::string password) {
    co_return co_await tokens_of(api_client::request_login(std::move(username), std::move(password)));
}

common::Task<Result<common::AuthTokens>> login(std::string base_url, std::string username, std::string password) {
    co_return co_await tokens_of(
        api_client::request_login(std::move(base_url), std::move(username), std::move(password)));
}

} // namespace account
