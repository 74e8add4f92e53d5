import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { chromiumPath } from '../page/harness.ts';
import { controlBoxes, illegibleTexts } from '../page/readability.ts';
import { everyModule, usePageServer } from './enginePage.ts';
import { serverPath } from './server.ts';

// The page's faces come from the factory content beside the page server.
const content = serverPath === '' ? '' : join(dirname(serverPath), 'content');
const canRun = existsSync(chromiumPath) && content !== '' && existsSync(content);
if (!canRun) console.warn(`readability tests skipped: they need ${chromiumPath}, KV_PAGE_SERVER and the content folder beside it`);

describe.skipIf(!canRun)('the page reads at a glance, with every module in the rig', () => {
  const pages = usePageServer();

  async function rig(width: number): Promise<Page> {
    const { page } = await pages.open({ width, height: 900 });
    const modules = await everyModule(page, 'British Crunch');
    await expect.poll(() => page.locator('article.card[data-face]').count()).toBe(modules.length);
    return page;
  }
  const panel = (page: Page, name: string) => page.locator('aside nav').getByRole('button', { name, exact: true }).click();
  const shoot = async (page: Page, name: string) => {
    if (process.env.KV_SHOTS) await page.screenshot({ path: `${process.env.KV_SHOTS}/${name}.png`, fullPage: true });
  };

  it.each([960, 1600])('prints every text at 4.5:1 or more against what lies behind it, %i pixels wide', async (width) => {
    const page = await rig(width);
    // A module preset list open on the gold pedal, and the cream cabinet's asset slots.
    await page.getByRole('button', { name: 'Presets of Honey' }).click();
    await page.getByRole('group', { name: 'Module presets of Honey' }).getByText('factory').first().waitFor();
    await expect.poll(() => page.getByRole('group', { name: 'Cab A' }).count()).toBeGreaterThan(0);
    const faults: string[] = [];
    for (const name of await page.locator('aside nav button').allTextContents()) {
      await panel(page, name);
      await page.waitForTimeout(300);
      faults.push(...(await illegibleTexts(page)).map((f) => `${name} panel: ${f}`));
      await shoot(page, `readable-${width}-${name.replace(/\W/g, '')}`);
    }
    expect([...new Set(faults)]).toEqual([]);
    // Every panel in turn over a rig of eighty cards: longer than one request's wait.
  }, 240_000);

  it.each([960, 1600])('keeps the preset name whole, and Add and Out in sight, %i pixels wide', async (width) => {
    const page = await rig(width);
    const name = page.locator('header.top .preset');
    await expect.poll(() => name.textContent()).toBe('British Crunch');
    expect(await name.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    for (const control of [page.getByRole('button', { name: 'Add', exact: true }), page.locator('.lane .end', { hasText: 'Out' })]) {
      const box = (await control.boundingBox())!;
      expect(box.x + box.width).toBeLessThanOrEqual(width);
    }
    // The chain overflows, and it asks for a scrollbar of its own, which a browser with
    // overlay scrollbars (the app's web view) then shows all the while rather than only
    // while it scrolls. (This Chromium hides scrollbars, so what it draws tells nothing.)
    const chain = page.locator('.chain').first();
    expect(await chain.evaluate((e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e, '::-webkit-scrollbar').height])).toEqual([true, '12px']);
    // For a look at every face: the chain a screenful at a time.
    if (process.env.KV_SHOTS)
      for (let at = 0, shot = 0; at < (await chain.evaluate((e) => e.scrollWidth)); at += await chain.evaluate((e) => e.clientWidth), ++shot) {
        await chain.evaluate((e, x) => (e.scrollLeft = x), at);
        await page.locator('section.track').first().screenshot({ path: `${process.env.KV_SHOTS}/chain-${width}-${shot}.png` });
      }
  });

  it.each([960, 1600])('shows and dismisses a message without moving any control, %i pixels wide', async (width) => {
    const page = await rig(width);
    await panel(page, 'Practice');
    await page.getByLabel('Drone notes').fill('not a note');
    const before = await controlBoxes(page);
    await page.getByRole('button', { name: 'Start the drone' }).click();
    const message = page.getByRole('status').filter({ hasText: 'Write the drone as note names' });
    await message.waitFor();
    await shoot(page, `message-${width}`);
    expect(await controlBoxes(page)).toEqual([...before, expect.stringMatching(/^Dismiss /)]);
    await message.getByRole('button', { name: 'Dismiss' }).click();
    await expect.poll(() => message.count()).toBe(0);
    expect(await controlBoxes(page)).toEqual(before);
  });

  it.each([960, 1600])('scrolls the chain under the wheel over a knob, which turns only when focused or with Shift, %i pixels wide', async (width) => {
    const page = await rig(width);
    const chain = page.locator('.chain').first();
    const scrolled = () => chain.evaluate((e) => e.scrollLeft);
    // The first knob in sight, on the amp that starts the chain.
    const knob: Locator = page.getByRole('slider').first();
    const value = () => knob.getAttribute('aria-valuenow');
    const start = await value();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await knob.hover();
    await page.mouse.wheel(0, 300);
    await expect.poll(scrolled).toBeGreaterThan(0);
    expect(await value()).toBe(start);

    // Focused, the knob takes the wheel and the chain stays put.
    await chain.evaluate((e) => (e.scrollLeft = 0));
    await knob.focus();
    await knob.hover();
    await page.mouse.wheel(0, -100);
    await expect.poll(value).not.toBe(start);
    expect(await scrolled()).toBe(0);

    // With Shift held, an unfocused knob turns too.
    const other = page.getByRole('slider').nth(1);
    const otherStart = await other.getAttribute('aria-valuenow');
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await other.hover();
    await page.keyboard.down('Shift');
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Shift');
    await expect.poll(() => other.getAttribute('aria-valuenow')).not.toBe(otherStart);
    expect(await scrolled()).toBe(0);
  });
});
