#pragma once
// The daemon's one I/O context: every asynchronous session (the local link, the cloud
// clients, the tunnels) and every Asio timer runs its handlers here, each session on a
// strand of its own. One thread ("io") runs it, started at the first call and ended when
// the process ends.
//
// What runs here never waits: a handler that must wait on something that cannot be an
// asynchronous operation hands that to a worker whose job is to wait (docs/ARCHITECTURE.md).
// Handlers may let go of the last reference to an owner of threads: the thread runs inside
// a ReleaseScope (reaper.h). A handler that throws is logged and the context goes on.
//
// Components take an executor or an io_context from their creator, so that a test can run
// a session on an io_context of its own, on the test thread.

#include <memory>

#include <boost/asio/io_context.hpp>

namespace mqlib::utils {

// The process-wide I/O context.
boost::asio::io_context& IO();

// A reference that keeps the context and its thread alive (for an object that may outlive
// static destruction, such as a session held by a handler at the end of the process).
std::shared_ptr<boost::asio::io_context> IOShared();

}  // namespace mqlib::utils
