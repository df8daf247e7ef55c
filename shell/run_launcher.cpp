// The program's start-up order and its end.
#include "shell/run_launcher.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "app/startup/end_process.hpp"
#include "app/startup/program_identity.hpp"
#include "app/startup/start_instant.hpp"
#include "app/state/launcher.hpp"
#include "core/async/runtime.hpp"
#include "shell/compat.hpp"
#include "shell/gtk_shell.hpp"

namespace quarvel::shell {

namespace {

struct ContextJob {
  const context::PageFiles* files;
  std::optional<Result<context::AppContext>> result;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result = run_context_builder(*job->files);
  } catch (...) {
    job->result = fail(escaped_error("application context", std::current_exception()));
  }
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack and waits for it at once.
context::AppContext build_context() {
  ContextJob job{&context::embedded_page_files(), std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setstacksize(&attr, context_thread_stack) != 0 ||
      pthread_create(&thread, &attr, context_thread, &job) != 0) {
    startup::fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, context_thread_name);
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.result ? job.result->error().full_text().c_str() : "no result");
    startup::end_process(startup::fatal_exit_code);
  }
  return std::move(**job.result);
}

struct Running {
  std::shared_ptr<GtkShell> shell;
  const context::AppContext* context;
  std::vector<startup::TaskStarter> tasks;
};

gboolean first_idle(gpointer data) {
  auto* running = static_cast<Running*>(data);
  auto ready = startup::setup_hook(*running->shell, *running->context, running->tasks);
  running->tasks.clear();  // the hook's references go when it has run
  if (!ready) {
    startup::fatal("launcher: set-up: " + ready.error().full_text());
  }
  return G_SOURCE_REMOVE;
}

[[noreturn]] void run(int argc, char** argv, startup::ProgramParts parts) {
  startup::process_start();
  startup::ProgramIdentity identity = startup::read_program_identity(argc, argv);
  auto launcher =
      state::build_launcher({.arguments = identity.arguments, .tls = {}, .timings = {}});
  if (!launcher) {
    startup::fatal("launcher state: " + launcher.error().full_text());
  }
  const context::AppContext context = build_context();
  // GTK is given no arguments, so it never takes one of the program's (a join link).
  if (!gtk_init_check(nullptr, nullptr)) {
    startup::fatal("launcher: build and run the application: cannot open the display");
  }
  auto shell = GtkShell::make(context, identity);
  // The one runtime of the process: every asynchronous command and start-up task runs on it. It is
  // never destroyed (not even by an exception that unwinds this frame, which would wait for the
  // endless refresh loop): its threads run until the process ends.
  async::Runtime& runtime = *async::Runtime::start().release();
  if (parts.dispatcher) {
    shell->set_dispatcher(parts.dispatcher(*launcher, shell, runtime));
  }
  Running running{shell, &context,
                  parts.tasks ? parts.tasks(*launcher, shell, identity, runtime)
                              : std::vector<startup::TaskStarter>{}};
  g_idle_add_full(G_PRIORITY_DEFAULT, first_idle, &running, nullptr);
  gtk_main();
  shell->close_door();
  startup::end_process(shell->exit_code());
}

}  // namespace

Result<context::AppContext> run_context_builder(const context::PageFiles& files) {
  return context::app_context(files);
}

void run_launcher(int argc, char** argv, startup::ProgramParts parts) {
  try {
    run(argc, argv, std::move(parts));
  } catch (const std::exception& e) {
    startup::fatal(std::string("launcher: start-up: ") + e.what());
  } catch (...) {
    startup::fatal("launcher: start-up: unknown failure");
  }
}

}  // namespace quarvel::shell
