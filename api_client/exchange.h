#pragma once

#include "api_client/reply_state.h"
#include "api_client/transfer.h"
#include "common/result.h"
#include "common/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace api_client {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One HTTP exchange (one request, one reply, one connection) on libcurl, driven by the runtime's
// executor through curl's multi-socket interface: curl tells which sockets to watch and when to
// wake it, and Asio waits for those without holding a thread (exchange.cpp). Everything happens on
// the exchange's strand, so curl never sees two threads at once; callers run its tasks there.
class Exchange {
public:
    using Clock = std::chrono::steady_clock;

    // `deadline`: when everything that is read whole (the head, and a body read whole) must have
    // arrived; one point in time for all hops of a redirect chain.
    static std::shared_ptr<Exchange> create(boost::asio::any_io_executor const& executor, HttpRequest request,
                                            TransferLimits limits, ReplyState::Mode mode, Clock::time_point deadline);
    virtual ~Exchange() = default;

    virtual Strand const& strand() const = 0;

    // Creates the handles and sets every option; nothing is sent yet.
    virtual Result<void> prepare() = 0;

    // Sends the request and waits for the final reply's head. A failure or a redirect ends the
    // exchange there: the body of a redirect is never read.
    virtual common::Task<Result<ReplyHead>> wait_head() = 0;

    // The rest of the body read whole, after which the connection is dropped.
    virtual common::Task<Result<std::string>> read_body() = 0;

    // The next chunk of a streamed body (an empty one at its end). `spare` may hand back the
    // memory of an earlier chunk.
    virtual common::Task<Result<std::vector<std::byte>>> next_chunk(std::vector<std::byte> spare) = 0;

    // Drops the handles and the connection; idempotent, and safe when the transfer is mid-way.
    virtual void release_network() = 0;
};

} // namespace api_client
