/*
 * Passes the credentials by move to the API client and repacks its reply as the token pair; a
 * failed request keeps its error text unchanged.
 */
#include "account/login.h"

#include "api_client/api_client.h"

#include <utility>

namespace account {

common::Task<Result<common::AuthTokens>> login(api_client::Server server, std::string username, std::string password) {
    auto response = co_await api_client::request_login(std::move(server), std::move(username), std::move(password));
    if (!response)
        co_return Error{std::move(response).error()};
    co_return common::AuthTokens{std::move(response->access), std::move(response->refresh)};
}

} // namespace account
