// The install run: a run state made from its inputs, then its stages in the order of the table.
#include "core/install/install_run.hpp"

#include <algorithm>

#include "core/platform/files.hpp"

namespace quarvel::install {

// Moves the inputs of one run into a shared run state, then awaits the stages of the table one
// after another. The stages exchange data only through that state, so the table's order is also
// the order in which its fields become usable. The first failing stage ends the loop with its
// error; otherwise the figures the stages filled in are returned.
InstallRunPtr make_install_run(InstallContextPtr context, records::SharedManifest manifest,
                               ProgressSink sink, EngineEnv env, async::SerialExecutor executor) {
  auto run = std::make_shared<InstallRun>();
  run->context = std::move(context);
  run->manifest = std::move(manifest);
  run->sink = std::move(sink);
  run->env = std::move(env);
  run->executor = std::move(executor);
  return run;
}

Error with_subject(Error error, std::string_view subject) {
  if (error.kind() == ErrorKind::cancelled)
    return error;
  return std::move(error).wrap(std::string(subject));
}

Result<std::uint64_t> disk_free_space(const std::filesystem::path& install_dir) {
  return platform::free_space(install_dir);
}

asio::awaitable<Result<TaskStats>> run_install(InstallContextPtr context,
                                               records::SharedManifest manifest, ProgressSink sink,
                                               EngineEnv env) {
  const async::SerialExecutor executor = co_await async::this_serial();
  InstallRunPtr run = make_install_run(std::move(context), std::move(manifest), std::move(sink),
                                       std::move(env), executor);
  for (const InstallStageEntry& stage : install_stages) {
    // Named first: the g++ 12 rule of core/async.
    auto step = stage.run(run);
    // Returning here means no later stage starts: after a failed download, for example, the finish
    // stage never compacts the index or removes the staging area.
    if (auto done = co_await std::move(step); !done)
      co_return fail(std::move(done.error()));
  }
  // Copied out, because the run state is shared and may have other holders.
  co_return run->figures;
}

}  // namespace quarvel::install
