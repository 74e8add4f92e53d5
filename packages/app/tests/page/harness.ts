// Runs the built page in Debian's Chromium (never a downloaded browser) with a bridge
// whose `__kv_post` reaches a fake engine in this process, the way the host's does.

import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { FakeEngine, pageBridgeScript, type FakeEngineOptions } from '@korvel/bridge/testing';

export const chromiumPath = process.env.KV_CHROMIUM ?? '/usr/bin/chromium';
export const pageDir = process.env.KV_PAGE_DIR ?? '';
// Without Chromium the page tests are skipped; a build tree that names a page it did not
// build is a failure, not a reason to skip.
if (pageDir !== '' && !existsSync(join(pageDir, 'index.html'))) throw new Error(`no built page in ${pageDir}`);
export const canRun = existsSync(chromiumPath) && pageDir !== '';

const types: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
};

/** Serves the built page on 127.0.0.1; "/content/" answers from `content`. */
function serve(content: Record<string, string>): Promise<Server> {
  const server = createServer((request, response) => {
    const path = decodeURIComponent((request.url ?? '/').split('?')[0]!);
    const send = (status: number, body: string | Buffer, type = 'text/plain') => {
      response.writeHead(status, { 'Content-Type': type });
      response.end(body);
    };
    if (path.startsWith('/content/')) {
      const body = content[path.slice('/content/'.length)];
      return body === undefined ? send(404, 'not found') : send(200, body, 'application/json');
    }
    const file = normalize(join(pageDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(normalize(pageDir))) return send(404, 'not found');
    readFile(file).then(
      (body) => send(200, body, types[extname(file)] ?? 'application/octet-stream'),
      () => send(404, 'not found'),
    );
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export interface Harness {
  engine: FakeEngine;
  page: Page;
  close(): Promise<void>;
}

export interface HarnessOptions extends FakeEngineOptions {
  content?: Record<string, string>;
  /** Changes to the engine before the page loads. */
  prepare?: (engine: FakeEngine) => void;
}

let shared: { context: BrowserContext; profile: string } | null = null;

/** One browser per test file, in a new empty profile; each test gets its own page. */
export async function browser(): Promise<BrowserContext> {
  if (shared) return shared.context;
  const profile = await mkdtemp(join(tmpdir(), 'kv-page-'));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 1280, height: 800 },
    });
    shared = { context, profile };
    return context;
  } catch (error) {
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
}

export async function closeBrowser(): Promise<void> {
  const open = shared;
  shared = null;
  if (!open) return;
  await open.context.close();
  await rm(open.profile, { recursive: true, force: true });
}

export async function openPage(options: HarnessOptions = {}): Promise<Harness> {
  const engine = new FakeEngine(options);
  options.prepare?.(engine);
  const server = await serve(options.content ?? {});
  const page = await (await browser()).newPage();
  const close = async () => {
    await page.close();
    server.close();
  };
  try {
    await page.exposeFunction('__kv_post', (text: string) => engine.post(text));
    engine.deliver = (message) => {
      page.evaluate((m) => (window as unknown as { __KV__: { receive(m: unknown): void } }).__KV__.receive(m), message).catch(() => {});
    };
    await page.addInitScript(pageBridgeScript);
    const address = server.address();
    const port = typeof address === 'object' && address ? address.port : 0;
    await page.goto(`http://127.0.0.1:${port}/`);
    return { engine, page, close };
  } catch (error) {
    await close();
    throw error;
  }
}

/** Waits until `check` holds, polling the fake engine's state. */
export async function until(check: () => boolean, what: string, ms = 15_000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** Adds a module to the first track through the category and module lists. */
export async function addModule(page: Page, category: string, moduleId: string, track = 0): Promise<void> {
  const section = page.locator('section.track').nth(track);
  await section.getByLabel('Module category', { exact: true }).selectOption(category);
  await section.getByLabel('Module', { exact: true }).selectOption(moduleId);
  await section.getByRole('button', { name: 'Add', exact: true }).click();
}
