// One page in Chromium against its own page server, for each test of a file: opened by
// `open`, closed with its server after the test, which then fails on any page error.

import { afterAll, afterEach, expect } from 'vitest';
import type { Page } from 'playwright-core';
import { browser, closeBrowser } from '../page/harness.ts';
import { startServer, type PageServer } from './server.ts';

export type Reply<T> = { ok: true; value: T } | { ok: false; error: string };

/** Asks the engine through the page's own bridge. */
export const ask = async <T>(page: Page, name: string, argument?: unknown): Promise<Reply<T>> =>
  page.evaluate(
    ([n, a]) => (window as unknown as { __KV__: { request(name: string, argument?: unknown): Promise<unknown> } }).__KV__.request(n as string, a),
    [name, argument] as const,
  ) as Promise<Reply<T>>;

/** Registers the clean-up of the file's tests; `open` starts a server (with the given
 * arguments) and its page (at the given viewport, else the browser's default) once the page
 * is ready. */
export function usePageServer(): {
  open(viewport?: { width: number; height: number }, args?: string[]): Promise<{ page: Page; server: PageServer }>;
} {
  let server: PageServer | undefined;
  let page: Page | undefined;
  let pageErrors: string[] = [];

  afterEach(async () => {
    const errors = pageErrors;
    pageErrors = [];
    await page?.close();
    page = undefined;
    await server?.stop();
    server = undefined;
    // Real telemetry streams in all the while: the page must take it without a fault.
    expect(errors).toEqual([]);
  });
  afterAll(closeBrowser);

  return {
    async open(viewport, args = []) {
      server = await startServer(args);
      page = await (await browser()).newPage();
      if (viewport) await page.setViewportSize(viewport);
      page.on('pageerror', (error) => pageErrors.push(error.message));
      await page.goto(server.address);
      await page.getByText('Undo', { exact: true }).waitFor();
      return { page, server };
    },
  };
}

export interface ListedModule {
  id: string;
  face: string;
  listed: boolean;
}

/** Puts one of every built-in module in the first track's chain, in the engine's order, as
 * nodes "n0", "n1", …; the session's preset name becomes `presetName` when given. */
export async function everyModule(page: Page, presetName?: string): Promise<ListedModule[]> {
  return page.evaluate(async (name) => {
    const kv = (window as unknown as { __KV__: { request(name: string, argument?: unknown): Promise<{ ok: boolean; value: unknown; error?: string }> } }).__KV__;
    const list = await kv.request('modules.list');
    const manifests = (list.value as { modules: ListedModule[] }).modules.filter((m) => m.id.startsWith('core.'));
    const nodes = manifests.map((m, i) => ({ id: `n${i}`, module: m.id, params: {}, bypass: false }));
    const chain = ['input', ...nodes.map((n) => n.id), 'output'];
    const commit = await kv.request('session.dispatch', {
      kind: 'commit',
      label: 'Every module',
      operations: [
        { op: 'set', path: '/tracks/0/rig/nodes', value: nodes },
        { op: 'set', path: '/tracks/0/rig/connections', value: chain.slice(1).map((to, i) => ({ from: chain[i], to })) },
        ...(name === undefined ? [] : [{ op: 'set', path: '/ui/presetName', value: name }]),
      ],
    });
    if (!commit.ok) throw new Error(commit.error);
    return manifests;
  }, presetName);
}
