// Drives Debian's Chromium (through playwright-core) on camera-page.html for
// the desktop tests: Chromium reaches the cameras through the desktop
// portal's Camera interface and PipeWire. It reads one command a line on
// standard input and answers each with one line of JSON:
//   open                 lists the cameras and opens each: [{label, width, height, frameRate}]
//   sample X,Y X,Y ...   one frame of each camera: [{label, counter, blackShare, whiteShare, pixels}]
//   screenshot FILE      a PNG of the page
//   close                closes the page (its cameras stop)
// Errors answer {"error": "..."}; the end of the input ends Chromium.
// CHROMIUM names the browser, else chromium on PATH.
import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import { readFileSync, accessSync, constants } from 'node:fs';
import { createInterface } from 'node:readline';
import { delimiter, join } from 'node:path';

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {}
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

const page = readFileSync(new URL('./camera-page.html', import.meta.url));
const server = createServer((request, response) => {
  response.writeHead(200, { 'content-type': 'text/html' });
  response.end(page);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: [
    '--enable-features=WebRtcPipeWireCamera',
    '--use-fake-ui-for-media-stream',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
let tab = await context.newPage();
await tab.goto(url);

const answer = (value) => process.stdout.write(JSON.stringify(value) + '\n');
for await (const line of createInterface({ input: process.stdin })) {
  const [command, ...args] = line.trim().split(/\s+/);
  try {
    if (command === 'open') answer(await tab.evaluate(() => openCameras()));
    else if (command === 'sample') {
      const points = args.map((p) => p.split(',').map(Number));
      answer(await tab.evaluate((p) => sample(p), points));
    } else if (command === 'screenshot') {
      await tab.screenshot({ path: args[0] });
      answer({ screenshot: args[0] });
    } else if (command === 'close') {
      await tab.close();
      answer({ closed: true });
    } else answer({ error: `unknown command "${command}"` });
  } catch (error) {
    answer({ error: String(error.message || error) });
  }
}
await browser.close();
server.close();
