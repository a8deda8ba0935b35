// A scripted stand-in for the shell's global script object, put into the page before its
// scripts run. Every command call waits until the test answers it, so a test decides when
// and how the engine answers and can see what the page sent meanwhile.
export function installFakeShell() {
  const pending = [];
  const fake = { calls: [], log: [] };
  window.__fake = fake;
  window.__SHELL__ = {
    invoke(command, args) {
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)), at: Date.now() });
      return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    },
    window: {
      show: () => (fake.log.push("show"), Promise.resolve()),
      close: () => (fake.log.push("close"), Promise.resolve()),
      minimize: () => (fake.log.push("minimize"), Promise.resolve()),
    },
  };
  fake.pending = (command) => pending.filter((c) => c.command === command).length;
  fake.answer = (command, value, rejected) => {
    const i = pending.findIndex((c) => c.command === command);
    if (i < 0) throw new Error(`no pending ${command}`);
    const [call] = pending.splice(i, 1);
    if (rejected) call.reject(value);
    else call.resolve(value);
  };
}

// Test-side helpers around one page that carries the fake shell.
export function driver(page) {
  const calls = (command) =>
    page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.command === c), command);
  return {
    calls,
    log: () => page.evaluate(() => window.__fake.log),
    pending: (command) => page.evaluate((c) => window.__fake.pending(c), command),
    waitPending: (command, count = 1) =>
      page.waitForFunction(([c, n]) => window.__fake.pending(c) >= n, [command, count], { polling: 20 }),
    // Answers a call and lets the page's promise continuations run.
    answer: async (command, value, rejected = false) => {
      await page.evaluate(([c, v, r]) => window.__fake.answer(c, v, r), [command, value, rejected]);
      await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    },
  };
}
