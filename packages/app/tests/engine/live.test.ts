// What the live readings cost the page while the real engine plays the built-in guitar
// phrase through a factory preset, with a compressor's gain reduction, an equaliser's
// spectrum and the tuner on screen beside the meters: over five seconds of moving readings
// the page lays out and restyles only where a printed figure changed its text, makes and
// removes no element, and draws each canvas at most once per animation frame, always inside
// one.

import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { addModule, browser, chromiumPath } from '../page/harness.ts';
import { usePageServer } from './enginePage.ts';
import { serverPath } from './server.ts';

const canRun = existsSync(chromiumPath) && serverPath !== '';
if (!canRun) console.warn(`engine page tests skipped: they need ${chromiumPath} and KV_PAGE_SERVER`);

interface Counts {
  /** Animation frames in which any canvas was drawn. */
  drawnFrames: number;
  /** Canvases drawn by more than one callback in one frame, or outside any frame. */
  doubleDraws: number;
  outsideFrames: number;
  /** Animation frames after which a text or an attribute of the page changed. */
  textFrames: number;
  /** Elements and text nodes added to or removed from the page. */
  nodesMade: number;
}

/** Watches the page's drawing from now on; `counts` reads what it saw. */
async function watchDrawing(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { kvCounts: () => Counts };
    // Every callback of one animation frame is given the same time: that names the frame.
    let frame = -1;
    let callback = 0;
    let inside = 0;
    const ask = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (run) =>
      ask((time) => {
        frame = time;
        callback += 1;
        inside = callback;
        try {
          run(time);
        } finally {
          inside = 0;
        }
      });
    // Per canvas, the callback that last drew on it and in which frame.
    const drawnBy = new Map<HTMLCanvasElement | OffscreenCanvas, { frame: number; callback: number }>();
    const drawnFrames = new Set<number>();
    let doubleDraws = 0;
    let outsideFrames = 0;
    const context = CanvasRenderingContext2D.prototype as unknown as Record<string, (...args: unknown[]) => unknown>;
    for (const name of ['clearRect', 'fillRect', 'stroke', 'fill', 'drawImage', 'putImageData', 'fillText']) {
      const draw = context[name]!;
      context[name] = function (this: CanvasRenderingContext2D, ...args: unknown[]) {
        if (inside === 0) outsideFrames += 1;
        else {
          const last = drawnBy.get(this.canvas);
          if (last && last.frame === frame && last.callback !== inside) doubleDraws += 1;
          drawnBy.set(this.canvas, { frame, callback: inside });
          drawnFrames.add(frame);
        }
        return draw.apply(this, args);
      };
    }
    const textFrames = new Set<number>();
    let nodesMade = 0;
    new MutationObserver((records) => {
      for (const record of records) {
        nodesMade += record.addedNodes.length + record.removedNodes.length;
        textFrames.add(frame);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    w.kvCounts = () => ({ drawnFrames: drawnFrames.size, doubleDraws, outsideFrames, textFrames: textFrames.size, nodesMade });
    (w as unknown as { kvReset: () => void }).kvReset = () => {
      drawnFrames.clear();
      textFrames.clear();
      doubleDraws = outsideFrames = nodesMade = 0;
    };
  });
  // A frame asked for before the watch began runs unwatched: start counting after it.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.evaluate(() => (window as unknown as { kvReset: () => void }).kvReset());
}

const counts = (page: Page) => page.evaluate(() => (window as unknown as { kvCounts: () => Counts }).kvCounts());

describe.skipIf(!canRun)('live readings against the real engine playing the guitar phrase', () => {
  const pages = usePageServer();

  it('cost no layout, make no element and draw once per frame at most', async () => {
    const { page } = await pages.open({ width: 1280, height: 800 }, ['--riff']);
    await page.getByRole('region', { name: 'Presets' }).locator('li button.entry', { hasText: 'British Crunch' }).click();
    await page.locator('header.top .preset').getByText('British Crunch').waitFor();
    await addModule(page, 'dynamics', 'core.gear.squish');
    await addModule(page, 'eq', 'core.eq.parametric');
    await page.locator('aside nav').getByRole('button', { name: 'Tuner', exact: true }).click();
    const reduction = page.getByRole('article', { name: 'Squish' }).getByRole('meter', { name: 'Gain Reduction' });
    await expect.poll(async () => Number(await reduction.getAttribute('aria-valuenow')), { timeout: 30_000 }).toBeLessThan(-1);
    await expect.poll(() => page.locator('.tuner .note').textContent(), { timeout: 30_000 }).not.toBe('—');
    // Let what the clicks started settle, then watch.
    await page.waitForTimeout(1000);
    await watchDrawing(page);
    const cdp = await (await browser()).newCDPSession(page);
    await cdp.send('Performance.enable');
    const metric = async (name: string) => ((await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name)?.value ?? 0);
    const [layouts, styles] = [await metric('LayoutCount'), await metric('RecalcStyleCount')];
    await page.waitForTimeout(5000);
    const laidOut = (await metric('LayoutCount')) - layouts;
    const restyled = (await metric('RecalcStyleCount')) - styles;
    const seen = await counts(page);
    if (process.env.KV_SCREENSHOTS) await page.screenshot({ path: `${process.env.KV_SCREENSHOTS}/live-playing.png` });
    await cdp.detach();
    console.log(`live readings over 5 s: ${JSON.stringify({ ...seen, laidOut, restyled })}`);

    // The readings moved on most frames of the five seconds (30 telemetry frames a second).
    expect(seen.drawnFrames).toBeGreaterThan(75);
    expect(seen.doubleDraws).toBe(0);
    expect(seen.outsideFrames).toBe(0);
    expect(seen.nodesMade).toBe(0);
    // Printed figures change together four times a second, the load with them once: a
    // layout and a style pass each at most, and none for the graphics in between.
    expect(seen.textFrames).toBeLessThanOrEqual(5 * 4 + 2);
    expect(laidOut).toBeLessThanOrEqual(seen.textFrames);
    expect(restyled).toBeLessThanOrEqual(seen.textFrames);
  });
});
