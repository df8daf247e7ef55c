// The launcher's execution model: one serial runtime, one bounded blocking pool, named threads.
//
// core/async owns how long work runs; it sits just above core/base (and writes the log line of an
// escaped exception through core/log). Every module that waits asynchronously uses it.
//
// - The launcher's logic (coroutines: the install run, the chunk downloads, the tickers, the races,
//   the remote refresh) runs on ONE serial runtime: a single thread runs its io_context, so
//   coroutine code never races itself and a coroutine is never resumed while its initiator still
//   runs. The program, the tests and the benchmarks build it through the one factory
//   (Runtime::start in runtime.hpp), so what a serial executor guarantees holds everywhere.
// - The serial executor and the pool have two types (executors.hpp): coroutines are spawned only
//   on a SerialExecutor and blocking work goes only to a PoolExecutor.
// - Blocking and CPU work (decode, hash, file I/O, the plan) goes to the runtime's one bounded
//   pool through on_pool (on_pool.hpp), which returns the work's own Result.
// - Work that needs a thread of its own (the apply step, the flush thread of its durable groups,
//   the plan's and the repair scan's helpers, a game's watch, the orderly close) is started
//   through thread_task.hpp, and only there (the curl loops keep their own): a ThreadTask joined
//   by its owner, a Beside run inline when no thread can be had, or the ThreadSet of threads
//   nobody awaits. std::async, loose std::thread/std::jthread and detached threads are not used.
// - A completion from a foreign thread (the pool, a curl loop, a thread of its own) is posted to
//   the waiter's executor, which is held busy (a work guard) until then; nothing resumes inline.
// - Pause and cancel of a long task travel on its TaskToken (task_token.hpp), which wakes every
//   wait of the task at once; no loop looks at a flag again after a step. Periodic work (the
//   tickers, the source monitor) is a PeriodicTask (periodic_task.hpp), stopped by a wake-up. An
//   operation raced against a deadline goes through with_deadline (with_deadline.hpp).
// - Nothing is detached: a spawned coroutine reports to a JoinHandle or a JoinSet (join.hpp), or,
//   when nobody awaits it, is started with spawn_logged, which logs what escapes it.
//
// The g++ 12 coroutine workarounds of this code base, in one place:
// - An awaitable or a lambda made inside a co_await expression is destroyed twice by g++ 12 (its
//   coroutine temporaries bug). Work handed to on_pool is a named local moved in, and the waits
//   over async_initiate (the transfer waits of core/net, on_pool) are plain
//   functions returning the awaitable, not coroutines taking a lambda. Shown by
//   tests/core/async/async_test.cpp (OnPool.WorkIsDestroyedOnceAfterItRan) and the transfer waits
//   of tests/core/net/http_client_test.cpp.
// - A coroutine lambda's captures die with the lambda object, before the frame ends: spawned work
//   is a plain coroutine function taking its inputs by value (the tickers, the monitor, the
//   install run's downloads). Shown under AddressSanitizer by PeriodicTask.* of
//   tests/core/async/periodic_deadline_test.cpp and ProgressTickerTest.* of
//   tests/core/install/ticker_monitor_test.cpp (a capture read after the lambda died).
// - At -O2, g++ 12 reports asio's coroutine frames (class operator new, sized delete) as
//   mismatched allocations; cmake/compiler.cmake turns that warning off for g++ only. Shown by
//   the RelWithDebInfo build (-Werror) of core/install.
// Remove all three once the product compiler is g++ 13 or later.
#pragma once

#include "core/async/executors.hpp"
#include "core/async/join.hpp"
#include "core/async/notice.hpp"
#include "core/async/on_pool.hpp"
#include "core/async/periodic_task.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn_logged.hpp"
#include "core/async/task_token.hpp"
#include "core/async/thread_task.hpp"
#include "core/async/wakeable_sleep.hpp"
#include "core/async/with_deadline.hpp"
