// The serial runtime's thread and the blocking pool, started and joined together.
#include "core/async/runtime.hpp"

#include <algorithm>

namespace quarvel::async {

std::unique_ptr<Runtime> Runtime::start(RuntimeOptions options) {
  return std::unique_ptr<Runtime>(new Runtime(options));
}

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), pool_(std::max<std::size_t>(options.pool_threads, 1)) {
  thread_ = std::thread([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  thread_.join();
  pool_.join();
}

}  // namespace quarvel::async
