// Shared helpers of the page tests: the mocked clock, a bounded way to let mocked time pass.
"use strict";

// node:test's mock timers with Date came with node 20.11; older nodes skip the cases that need it.
function mockClock(t, now) {
  const why = `node ${process.version} has no mock timers with Date (node 20.11 or later runs these cases)`;
  try {
    t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now });
  } catch {
    t.skip(why);
    return false;
  }
  if (Date.now() !== now) {
    t.mock.timers.reset();
    t.skip(why);
    return false;
  }
  return true;
}

// Lets promise callbacks run; the real setImmediate is not mocked.
const flush = () => new Promise((resolve) => setImmediate(resolve));

// Moves the mocked clock on by ms in steps, letting promise callbacks run after each step, so timers
// set from inside a resolved promise fire too.
async function pass(t, ms, step = 10) {
  for (let left = ms; left > 0; left -= step) {
    t.mock.timers.tick(Math.min(step, left));
    await flush();
  }
}

// Settles a promise under the mocked clock within a bounded time; fails the test when it does not.
async function settle(t, promise, maxMs = 5000) {
  let done = false;
  let value;
  let error;
  let failed = false;
  promise.then((v) => { done = true; value = v; }, (e) => { done = true; failed = true; error = e; });
  await flush();
  for (let spent = 0; !done && spent < maxMs; spent += 10) {
    t.mock.timers.tick(10);
    await flush();
  }
  if (!done) throw new Error(`no answer within ${maxMs} ms of mocked time`);
  return failed ? { error } : { value };
}

module.exports = { mockClock, flush, pass, settle };
