import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { chromiumPath } from '../page/harness.ts';
import { everyModule, usePageServer } from './enginePage.ts';
import { serverPath } from './server.ts';

// The page's faces come from the factory content beside the page server.
const content = serverPath === '' ? '' : join(dirname(serverPath), 'content');
const canRun = existsSync(chromiumPath) && content !== '' && existsSync(content);
if (!canRun) console.warn(`readability tests skipped: they need ${chromiumPath}, KV_PAGE_SERVER and the content folder beside it`);

/**
 * Every visible text of the page whose contrast with what lies behind it is below 4.5:1, one
 * line each. The colours come from the computed styles: the text's colour (with the opacity
 * of it and its ancestors) over the backgrounds of its ancestors down to the first opaque
 * one; a gradient counts with each of its colours, the worst deciding. Texts of disabled
 * controls are exempt, as accessibility guidelines have them; so is text over an image,
 * which no card has (it is reported as such).
 */
function illegibleTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    type Rgba = [number, number, number, number];
    const colours = (text: string): Rgba[] =>
      [...text.matchAll(/rgba?\(([^)]*)\)/g)].map((m) => {
        const [r, g, b, a] = m[1]!.split(/[\s,/]+/).filter(Boolean).map(Number);
        return [r!, g!, b!, a ?? 1];
      });
    const over = (top: Rgba, bottom: Rgba): Rgba => [0, 1, 2].map((i) => top[i]! * top[3] + bottom[i]! * (1 - top[3])).concat(1) as Rgba;
    const channel = (v: number) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    const luminance = (c: Rgba) => 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2]);
    const ratio = (a: Rgba, b: Rgba) => {
      const [x, y] = [luminance(a), luminance(b)];
      return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
    };
    const opacityFrom = (element: Element | null) => {
      let o = 1;
      for (let e = element; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
      return o;
    };
    /** The shades behind an element: each candidate an opaque colour. */
    function behind(element: Element): Rgba[] | string {
      const layers: Rgba[][] = [];
      for (let e: Element | null = element; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        const o = opacityFrom(e);
        if (style.backgroundImage.includes('url(')) return `over an image (${e.className})`;
        const stops = colours(style.backgroundImage).map((c) => [c[0], c[1], c[2], c[3] * o] as Rgba);
        if (stops.length > 0) layers.push(stops);
        const [colour] = colours(style.backgroundColor);
        if (colour && colour[3] > 0) {
          layers.push([[colour[0], colour[1], colour[2], colour[3] * o]]);
          if (colour[3] * o >= 0.999) break;
        }
      }
      let shades: Rgba[] = [[255, 255, 255, 1]];
      for (const layer of layers.reverse()) shades = shades.flatMap((below) => layer.map((top) => over(top, below)));
      return shades;
    }
    const faults = new Set<string>();
    function check(element: Element, text: string, colour: string) {
      if (element.closest(':disabled, option, svg, script, style')) return;
      const shades = behind(element);
      const name = `"${text.trim().slice(0, 40)}" in ${element.tagName.toLowerCase()}.${[...element.classList].join('.')} of ${element.closest('[aria-label]')?.getAttribute('aria-label') ?? 'the page'}`;
      if (typeof shades === 'string') return void faults.add(`${name}: ${shades}`);
      const [fg] = colours(colour);
      if (!fg) return void faults.add(`${name}: colour ${colour}`);
      const ink: Rgba = [fg[0], fg[1], fg[2], fg[3] * opacityFrom(element)];
      const worst = Math.min(...shades.map((b) => ratio(over(ink, b), b)));
      if (worst < 4.5) faults.add(`${name}: ${worst.toFixed(2)} (${colour} on ${shades.map((s) => `rgb(${s.slice(0, 3).map(Math.round).join(',')})`).join(' / ')})`);
    }
    const visible = (element: Element) => element.checkVisibility({ visibilityProperty: true, opacityProperty: true });
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || !node.textContent?.trim() || !visible(parent)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const box = range.getBoundingClientRect();
      if (box.width <= 1 || box.height <= 1) continue;
      check(parent, node.textContent, getComputedStyle(parent).color);
    }
    // What form controls show of themselves: values, choices and placeholders.
    for (const control of document.querySelectorAll<HTMLInputElement | HTMLSelectElement>('input, select')) {
      if (!visible(control) || control.getBoundingClientRect().width <= 1) continue;
      if (control instanceof HTMLSelectElement) check(control, control.selectedOptions[0]?.text ?? '', getComputedStyle(control).color);
      else if (['text', 'number', 'search', ''].includes(control.type)) {
        if (control.value) check(control, control.value, getComputedStyle(control).color);
        else if (control.placeholder) check(control, control.placeholder, getComputedStyle(control, '::placeholder').color);
      }
    }
    return [...faults];
  });
}

/** Where every control of the page lies, in document order. */
const controlBoxes = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('button, input, select, [role="slider"], [role="switch"]')].map((e) => {
      const b = e.getBoundingClientRect();
      return `${e.getAttribute('aria-label') ?? e.textContent?.trim().slice(0, 20)} ${b.x},${b.y} ${b.width}x${b.height}`;
    }),
  );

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
  });

  it.each([960, 1600])('keeps the preset name whole, and Add and Out in sight, %i pixels wide', async (width) => {
    const page = await rig(width);
    const name = page.locator('header.top .preset');
    await expect.poll(() => name.textContent()).toBe('British Crunch');
    expect(await name.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    for (const control of [page.getByRole('button', { name: 'Add', exact: true }), page.locator('.chain .end', { hasText: 'Out' })]) {
      const box = (await control.boundingBox())!;
      expect(box.x + box.width).toBeLessThanOrEqual(width);
    }
    // The chain overflows, and its scrollbar takes room of its own rather than float.
    const chain = page.locator('.chain').first();
    expect(await chain.evaluate((e) => [e.scrollWidth > e.clientWidth, (e as HTMLElement).offsetHeight - e.clientHeight >= 8])).toEqual([true, true]);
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
