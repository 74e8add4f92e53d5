// Module readings as the page draws them from the real engine playing its test tone: the
// looper's state, position and waveform while it records and plays a loop, a compressor's
// gain reduction in dB and the parametric equaliser's spectrum line.

import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import type { Locator, Page } from 'playwright-core';
import { canvasPixels, columns, rgb, shows } from '../page/canvas.ts';
import { addModule, chromiumPath } from '../page/harness.ts';
import { usePageServer } from './enginePage.ts';
import { serverPath } from './server.ts';

const canRun = existsSync(chromiumPath) && serverPath !== '';
if (!canRun) console.warn(`engine page tests skipped: they need ${chromiumPath} and KV_PAGE_SERVER`);

/** The tallest column of a drawn waveform, in pixels of its drawing (40 high), the
 * playhead left out. */
async function tallestColumn(wave: Locator): Promise<number> {
  const drawn = columns(await canvasPixels(wave.locator('canvas')), (p) => shows(p, rgb('#7c7')));
  return Math.max(0, ...drawn.map((c) => (c ? c.bottom - c.top : 0)));
}

/** The position of a progress text ("250 ms of 60.0 s", "1.2 s of 60.0 s"), in seconds. */
function seconds(text: string): number {
  const [, number, unit] = /^([\d.]+) (m?s) of/.exec(text) ?? [];
  return number === undefined ? 0 : Number(number) * (unit === 'ms' ? 0.001 : 1);
}

/** Where a spectrum's line is drawn in each column of its drawing (160 by 40), from the
 * top: the line's highest pixel, or null where the column shows none. */
async function spectrumHeights(spectrum: Locator): Promise<(number | null)[]> {
  return columns(await canvasPixels(spectrum.locator('canvas')), (p) => shows(p, rgb('#7c7'))).map((c) => c?.top ?? null);
}

describe.skipIf(!canRun)('module readings against the real engine', () => {
  const pages = usePageServer();
  const open = async (): Promise<Page> => (await pages.open()).page;

  it('records a loop from the tone and shows its state, position and waveform', async () => {
    const page = await open();
    await addModule(page, 'utility', 'core.utility.looper');
    const card = page.getByRole('article', { name: 'Looper' });
    const state = card.getByRole('status', { name: 'State' });
    const loop = card.getByRole('progressbar', { name: 'Loop' });
    const wave = card.getByRole('img', { name: 'Waveform' });
    await expect.poll(() => state.textContent()).toContain('Empty');
    expect(await tallestColumn(wave)).toBeLessThan(2);

    // The button lights while it is held and goes out when let go; the press counts once.
    const record = card.getByRole('button', { name: 'Record', exact: true });
    await record.hover();
    await page.mouse.down();
    await expect.poll(() => record.getAttribute('aria-pressed')).toBe('true');
    await page.mouse.up();
    await expect.poll(() => record.getAttribute('aria-pressed')).toBe('false');
    await expect.poll(() => state.textContent()).toContain('Recording');
    // A free pass grows until it is closed: wait for a second of the tone in it.
    await expect
      .poll(async () => seconds((await loop.getAttribute('aria-valuetext')) ?? ''), { timeout: 30_000 })
      .toBeGreaterThanOrEqual(1);
    await card.getByRole('button', { name: 'Play/Stop', exact: true }).click();
    await expect.poll(() => state.textContent()).toContain('Playing');
    await expect.poll(() => card.getByRole('button', { name: 'Play/Stop', exact: true }).getAttribute('aria-pressed')).toBe('false');

    // The loop's length stays; its position runs round inside it.
    await expect.poll(async () => /^[\d.]+ m?s of [\d.]+ s$/.test((await loop.getAttribute('aria-valuetext')) ?? '')).toBe(true);
    // Silence is a hair on the centre line, one unit tall. A second of the tone holds one
    // pluck's attack near -6 dBFS: a column of about half the drawing's height.
    await expect.poll(() => tallestColumn(wave), { timeout: 30_000 }).toBeGreaterThan(8);
    if (process.env.KV_SCREENSHOTS) await card.screenshot({ path: `${process.env.KV_SCREENSHOTS}/looper-card.png` });
  });

  it("shows a compressor's gain reduction in dB and the equaliser's spectrum", async () => {
    const page = await open();
    await addModule(page, 'dynamics', 'core.gear.squish');
    const reduction = page.getByRole('article', { name: 'Squish' }).getByRole('meter', { name: 'Gain Reduction' });
    // The tone's plucks go well over the default threshold of -30 dB.
    await expect.poll(async () => Number(await reduction.getAttribute('aria-valuenow')), { timeout: 30_000 }).toBeLessThan(-1);
    await expect.poll(async () => /^-\d+\.\d dB$/.test((await reduction.getAttribute('aria-valuetext')) ?? '')).toBe(true);
    expect(await reduction.textContent()).toMatch(/Gain Reduction.*-?\d+\.\d dB/);

    await addModule(page, 'eq', 'core.eq.parametric');
    const card = page.getByRole('article', { name: 'Parametric EQ' });
    const spectrum = card.getByRole('img', { name: 'Spectrum' });
    // The line runs across the whole drawing; the tone lifts some bands above the floor at
    // the drawing's bottom.
    await expect.poll(async () => (await spectrumHeights(spectrum)).every((top) => top !== null)).toBe(true);
    await expect.poll(async () => Math.min(...(await spectrumHeights(spectrum)).map((top) => top ?? 40)), { timeout: 30_000 }).toBeLessThan(30);
    if (process.env.KV_SCREENSHOTS) await card.screenshot({ path: `${process.env.KV_SCREENSHOTS}/eq-card.png` });
  });
});
