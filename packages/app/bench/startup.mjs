// Time to "interactive": the built page in Debian's Chromium against the page server
// (kv_page_server) holding an eight-track session, loaded afresh several times. The
// figure is what the page itself reports in "app.startup" (milliseconds from the start
// of its document), as the app logs it. Goal: under 1000 ms.
//
//   node packages/app/bench/startup.mjs [path/to/kv_page_server] [loads]
//
// Prints one line per figure; the exit status is 0 unless the run itself failed.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const serverPath = process.argv[2] ?? join(root, 'build/release/tests/pageserver/server/kv_page_server');
const loads = Number(process.argv[3] ?? 10);
const chromiumPath = process.env.KV_CHROMIUM ?? '/usr/bin/chromium';
const goalMs = 1000;
const tracks = 8;

if (!existsSync(serverPath)) throw new Error(`no page server at ${serverPath}`);
if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath}`);

const home = await mkdtemp(join(tmpdir(), 'kv-startup-'));
const server = spawn(serverPath, ['--tracks', String(tracks)], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache') },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const exited = new Promise((done) => server.once('exit', done));
const startups = [];
let reported = () => {};
const address = await new Promise((found, failed) => {
  createInterface({ input: server.stdout }).on('line', (line) => {
    // The address carries the server's token: only requests with it (or the cookie its
    // page load sets) are answered.
    if (line.startsWith('http://127.0.0.1:') && line.includes('/?token=')) found(line);
    if (line.startsWith('app.startup ')) {
      startups.push(JSON.parse(line.slice('app.startup '.length)));
      reported();
    }
  });
  void exited.then(() => failed(new Error('the page server ended before it listened')));
});

const profile = await mkdtemp(join(tmpdir(), 'kv-startup-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1280, height: 800 },
});

const interactive = [];
try {
  // One load first, not counted: Chromium's own first start and code caches.
  for (let load = 0; load <= loads; ++load) {
    const before = startups.length;
    const arrived = new Promise((done) => (reported = () => startups.length > before && done()));
    const page = await context.newPage();
    await page.goto(address);
    await Promise.race([arrived, new Promise((_, late) => setTimeout(() => late(new Error('no app.startup within 30 s')), 30_000))]);
    if (load > 0) interactive.push(startups.at(-1).interactive);
    await page.close();
  }
} finally {
  await context.close();
  await rm(profile, { recursive: true, force: true });
  process.kill(server.pid, 'SIGTERM');
  await exited;
  await rm(home, { recursive: true, force: true });
}

interactive.sort((a, b) => a - b);
const median = interactive[Math.floor(interactive.length / 2)];
const verdict = median < goalMs ? 'within' : 'over';
console.log(`Page/Interactive/${tracks} tracks: median ${median.toFixed(1)} ms (fastest ${interactive[0].toFixed(1)}, slowest ${interactive.at(-1).toFixed(1)}; ${loads} loads in Chromium), ${verdict} the goal of ${goalMs} ms`);
