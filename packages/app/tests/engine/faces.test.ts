import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import { browser, chromiumPath, closeBrowser } from '../page/harness.ts';
import { everyModule } from './enginePage.ts';
import { serverPath, startServer, type PageServer } from './server.ts';

// The page server finds the factory content as "content" beside itself, where the build lays it.
const content = serverPath === '' ? '' : join(dirname(serverPath), 'content');
const canRun = existsSync(chromiumPath) && content !== '' && existsSync(content);
if (!canRun) console.warn(`face tests skipped: they need ${chromiumPath}, KV_PAGE_SERVER and the content folder beside it`);

// A fresh install, a rig holding every module type the engine offers: every card draws the
// face the factory content gives it, and the browser never meets a missing file or a fault.
describe.skipIf(!canRun)('module faces from the factory content', () => {
  let server: PageServer | undefined;
  let page: Page | undefined;
  afterEach(async () => {
    await page?.close();
    page = undefined;
    await server?.stop();
    server = undefined;
  });
  afterAll(closeBrowser);

  it('draws every module of a full rig as its gear, with no missing file and no console error, from 900 pixels wide', async () => {
    server = await startServer();
    page = await (await browser()).newPage();
    await page.setViewportSize({ width: 900, height: 900 });
    const faults: string[] = [];
    page.on('pageerror', (error) => faults.push(`page error: ${error.message}`));
    // Chromium asks any web server for a site icon; the program's web view never does.
    const own = (url: string) => !url.endsWith('/favicon.ico');
    page.on('console', (message) => message.type() === 'error' && own(message.location().url) && faults.push(`console: ${message.text()} ${message.location().url}`));
    page.on('response', (response) => response.status() >= 400 && faults.push(`${response.status()} ${response.url()}`));
    page.on('requestfailed', (request) => faults.push(`failed ${request.url()}`));
    await page.goto(server.address);
    await page.getByText('Undo', { exact: true }).waitFor();

    const modules = await everyModule(page);
    expect(modules.length).toBe(39 + 41);
    expect(modules.every((m) => m.face !== '')).toBe(true);

    const cards = page.locator('article.card');
    await expect.poll(() => cards.count()).toBe(modules.length);
    // A face that does not arrive shows here as the fault that kept it.
    await expect.poll(async () => (faults.length > 0 ? faults : page!.locator('article.card[data-face]').count())).toBe(modules.length);
    const drawnAs = async (id: string) => page!.locator(`article.card[data-node="n${modules.findIndex((m) => m.id === id)}"]`).getAttribute('data-face');
    const expected: [string, string][] = [
      ['core.gear.honey', 'pedal'],
      ['core.gear.aurora', 'pedal'],
      ['core.gear.glasshouse', 'combo'],
      ['core.gear.monolith', 'head'],
      ['core.gear.fridge', 'cab'],
      ['core.cab.cabinet', 'cab'],
      ['core.eq.graphic', 'rack'],
    ];
    for (const [id, style] of expected) expect(await drawnAs(id), id).toBe(style);

    // Every speaker panel of the cabinets has arrived before the faults are counted.
    const panels = () => page!.evaluate(() => new Set(performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.svg') && n.includes('/content/'))).size);
    await expect.poll(panels).toBe(7);
    // A cabinet's speakers come as an SVG panel beside its face; the browser fetched it.
    const fridge = page.locator(`article.card[data-node="n${modules.findIndex((m) => m.id === 'core.gear.fridge')}"] .grille`);
    expect(await fridge.evaluate((e) => getComputedStyle(e).backgroundImage)).toContain('/content/faces/gear/panels/speakers-810.svg');
    // The chain scrolls inside its track: no card is wider than the window, nor is the page.
    const widths = await cards.evaluateAll((all) => all.map((e) => e.getBoundingClientRect().width));
    expect(Math.max(...widths)).toBeLessThanOrEqual(900);
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(900);
    if (process.env.KV_SHOTS) await page.screenshot({ path: `${process.env.KV_SHOTS}/faces-900.png`, fullPage: true });
    expect(faults).toEqual([]);
  });
});
