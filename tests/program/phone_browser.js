// Drives Debian's Chromium headless for the phone companion's program test: one browser, one
// page, commands on standard input (one JSON array a line), one JSON answer a line.
//
//   ["open", url]                 -> {"ok":true,"status":<HTTP status>}
//   ["wait", selector, text, ms]  -> {"ok":true,"text":...} once the element's text contains text
//   ["text", selector]            -> {"ok":true,"text":...}
//   ["eval", expression]          -> {"ok":true,"value":...} (a promise is awaited)
//   ["cookies"]                   -> {"ok":true,"cookies":[...]}
//   ["screenshot", path]          -> {"ok":true}
//   ["quit"]
// A failure answers {"ok":false,"error":...}. The first line is {"ready":true,"version":...} or
// {"ready":false,"error":...} when the browser cannot start.
const readline = require('readline');
const { chromium } = require('playwright-core');

const send = (value) => process.stdout.write(JSON.stringify(value) + '\n');

(async () => {
  let browser;
  let page;
  try {
    browser = await chromium.launch({ executablePath: process.env.TB_CHROMIUM || '/usr/bin/chromium' });
    page = await (await browser.newContext()).newPage();
  } catch (failed) {
    send({ ready: false, error: String(failed && failed.message || failed) });
    process.exit(0);
  }
  send({ ready: true, version: browser.version() });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let command;
    try {
      command = JSON.parse(line);
    } catch (failed) {
      send({ ok: false, error: 'not JSON' });
      continue;
    }
    const [verb, ...args] = command;
    try {
      if (verb === 'quit') break;
      if (verb === 'open') {
        // The browser shows a refusal with an empty body as its own error page, which goto
        // reports as a failure; the status comes from the response itself.
        let status = 0;
        const seen = (response) => {
          if (response.request().isNavigationRequest() && response.frame() === page.mainFrame())
            status = response.status();
        };
        page.on('response', seen);
        try {
          const answer = await page.goto(args[0]);
          send({ ok: true, status: answer ? answer.status() : status });
        } catch (failed) {
          send({ ok: status !== 0, status, error: String(failed && failed.message || failed) });
        } finally {
          page.off('response', seen);
        }
      } else if (verb === 'wait') {
        const [selector, text, limit] = args;
        await page.waitForFunction(([s, t]) => {
          const element = document.querySelector(s);
          return element && element.textContent.includes(t);
        }, [selector, text], { timeout: limit || 10000 });
        send({ ok: true, text: await page.textContent(selector) });
      } else if (verb === 'text') {
        send({ ok: true, text: await page.textContent(args[0]) });
      } else if (verb === 'eval') {
        send({ ok: true, value: await page.evaluate(args[0]) });
      } else if (verb === 'cookies') {
        send({ ok: true, cookies: await page.context().cookies() });
      } else if (verb === 'screenshot') {
        await page.screenshot({ path: args[0], fullPage: true });
        send({ ok: true });
      } else {
        send({ ok: false, error: `unknown command ${verb}` });
      }
    } catch (failed) {
      let text = '';
      try { text = await page.textContent('body'); } catch (ignored) { }
      send({ ok: false, error: String(failed && failed.message || failed), body: text });
    }
  }
  await browser.close();
})();
