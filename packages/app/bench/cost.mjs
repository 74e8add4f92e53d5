// What the page costs: its main-thread CPU time in Chromium (the renderer's task time, from
// the DevTools performance metrics) over 30 s idle with telemetry flowing, over 30 s hidden,
// during a scripted 5 s knob drag, with the commits the engine received per second of drag,
// and over 20 s of playing: the built-in guitar phrase through the factory preset British
// Crunch with a compressor and an equaliser added and the tuner shown, with the layout and
// style passes the page ran meanwhile. Each page server given is measured in turn, twice, alternating, so that two builds
// (before and after a change) meet the same machine load.
//
//   node packages/app/bench/cost.mjs [kv_page_server ...]
//
// Prints one line per server and figure.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const servers = process.argv.length > 2 ? process.argv.slice(2) : [join(root, 'build/release/tests/pageserver/server/kv_page_server')];
const chromiumPath = process.env.KV_CHROMIUM ?? '/usr/bin/chromium';
const idleSeconds = Number(process.env.KV_IDLE_SECONDS ?? 30);
const dragSeconds = 5;
const playSeconds = Number(process.env.KV_PLAY_SECONDS ?? 20);
const rounds = 2;
for (const s of servers) if (!existsSync(s)) throw new Error(`no page server at ${s}`);

async function startServer(path, args = []) {
  const home = await mkdtemp(join(tmpdir(), 'kv-cost-'));
  const child = spawn(path, args, {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((done) => child.once('exit', done));
  const address = await new Promise((found, failed) => {
    createInterface({ input: child.stdout }).on('line', (line) => line.startsWith('http://127.0.0.1:') && found(line));
    void exited.then(() => failed(new Error('the page server ended before it listened')));
  });
  return {
    address,
    stop: async () => {
      process.kill(child.pid, 'SIGTERM');
      await exited;
      await rm(home, { recursive: true, force: true });
    },
  };
}

const profile = await mkdtemp(join(tmpdir(), 'kv-cost-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1280, height: 800 },
});

/** The renderer's main-thread task time so far, in seconds. */
async function taskSeconds(cdp) {
  return (await metrics(cdp)).TaskDuration;
}

/** The DevTools performance metrics by name. */
async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

/** Adds a module to the first track through the category and module lists. */
async function addModule(page, category, id) {
  const section = page.locator('section.track').first();
  await section.getByLabel('Module category', { exact: true }).selectOption(category);
  await section.getByLabel('Module', { exact: true }).selectOption(id);
  await section.getByRole('button', { name: 'Add', exact: true }).click();
}

async function measurePlaying(path) {
  const server = await startServer(path, ['--riff']);
  const page = await context.newPage();
  try {
    await page.goto(server.address);
    await page.getByText('Undo', { exact: true }).waitFor();
    await page.getByRole('region', { name: 'Presets' }).locator('li button.entry', { hasText: 'British Crunch' }).click();
    await page.locator('header.top .preset').getByText('British Crunch').waitFor();
    await addModule(page, 'dynamics', 'core.gear.squish');
    await addModule(page, 'eq', 'core.eq.parametric');
    await page.locator('aside nav').getByRole('button', { name: 'Tuner', exact: true }).click();
    await page.getByRole('article', { name: 'Squish' }).waitFor();
    await page.waitForTimeout(2000);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const before = await metrics(cdp);
    await page.waitForTimeout(playSeconds * 1000);
    const after = await metrics(cdp);
    const change = (name) => after[name] - before[name];
    return {
      playing: change('TaskDuration'),
      layouts: change('LayoutCount'),
      styles: change('RecalcStyleCount'),
      script: change('ScriptDuration'),
      layout: change('LayoutDuration') + change('RecalcStyleDuration'),
    };
  } finally {
    await page.close();
    await server.stop();
  }
}

async function measure(path) {
  const server = await startServer(path);
  const page = await context.newPage();
  try {
    await page.goto(server.address);
    await page.getByText('Undo', { exact: true }).waitFor();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    // Count the commits the page sends: the page server's shim posts them as JSON lists.
    let commits = 0;
    page.on('request', (request) => {
      if (request.method() !== 'POST') return;
      try {
        for (const m of JSON.parse(request.postData() ?? '[]'))
          if (m && m.name === 'session.dispatch' && m.argument && m.argument.kind === 'commit') commits += 1;
      } catch {
        // Not a list of messages.
      }
    });
    const section = page.locator('section.track').first();
    await section.getByLabel('Module category', { exact: true }).selectOption('drive');
    await section.getByLabel('Module', { exact: true }).selectOption('core.gear.honey');
    await section.getByRole('button', { name: 'Add', exact: true }).click();
    const dial = page.getByRole('slider', { name: 'Drive' });
    await dial.waitFor();
    await page.waitForTimeout(2000);

    let start = await taskSeconds(cdp);
    await page.waitForTimeout(idleSeconds * 1000);
    const idle = (await taskSeconds(cdp)) - start;

    // Hidden: the page as a minimised window, by the page's own visibility state.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForTimeout(1000);
    start = await taskSeconds(cdp);
    await page.waitForTimeout(idleSeconds * 1000);
    const hidden = (await taskSeconds(cdp)) - start;
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });

    const box = await dial.boundingBox();
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    const commitsBefore = commits;
    start = await taskSeconds(cdp);
    await page.mouse.move(x, y);
    await page.mouse.down();
    const began = Date.now();
    let moves = 0;
    // A slow sweep up and down, with pointer moves as fast as the browser takes them.
    while (Date.now() - began < dragSeconds * 1000) {
      const t = (Date.now() - began) / 1000;
      await page.mouse.move(x, y - 100 * Math.sin((t * Math.PI) / dragSeconds));
      moves += 1;
    }
    await page.mouse.up();
    const dragged = (Date.now() - began) / 1000;
    await page.waitForTimeout(500);
    const drag = (await taskSeconds(cdp)) - start;
    return { idle, hidden, drag, dragged, commits: commits - commitsBefore, moves };
  } finally {
    await page.close();
    await server.stop();
  }
}

const results = new Map(servers.map((s) => [s, []]));
try {
  for (let round = 0; round < rounds; ++round)
    for (const s of servers) results.get(s).push({ ...(await measure(s)), ...(await measurePlaying(s)) });
} finally {
  await context.close();
  await rm(profile, { recursive: true, force: true });
}

const mean = (list, key) => list.reduce((sum, r) => sum + r[key], 0) / list.length;
for (const [s, list] of results) {
  const name = s.replace(root + '/', '');
  const core = (seconds, over) => `${((seconds / over) * 100).toFixed(2)} % of a core`;
  console.log(`Page/Idle ${idleSeconds} s, telemetry flowing (${name}): ${mean(list, 'idle').toFixed(3)} s CPU, ${core(mean(list, 'idle'), idleSeconds)}`);
  console.log(`Page/Hidden ${idleSeconds} s (${name}): ${mean(list, 'hidden').toFixed(3)} s CPU, ${core(mean(list, 'hidden'), idleSeconds)}`);
  console.log(
    `Page/Playing ${playSeconds} s, British Crunch with the phrase (${name}): ${mean(list, 'playing').toFixed(3)} s CPU, ${core(mean(list, 'playing'), playSeconds)}; ` +
      `script ${mean(list, 'script').toFixed(3)} s, style and layout ${mean(list, 'layout').toFixed(3)} s; ` +
      `${(mean(list, 'layouts') / playSeconds).toFixed(1)} layouts and ${(mean(list, 'styles') / playSeconds).toFixed(1)} style passes per second`,
  );
  console.log(`Page/Drag ${dragSeconds} s (${name}): ${mean(list, 'drag').toFixed(3)} s CPU, ${core(mean(list, 'drag'), mean(list, 'dragged'))}; ${(mean(list, 'commits') / mean(list, 'dragged')).toFixed(1)} commits per second from ${(mean(list, 'moves') / mean(list, 'dragged')).toFixed(0)} pointer moves per second`);
}
