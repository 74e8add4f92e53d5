// Checks of how the page reads, run inside it: the contrast of every visible text with what
// lies behind it, and where the controls lie.

import type { Page } from 'playwright-core';

/**
 * Every visible text of the page whose contrast with what lies behind it is below 4.5:1, one
 * line each. The colours come from the computed styles: the text's colour (with the opacity
 * of it and its ancestors) over the backgrounds of its ancestors down to the first opaque
 * one; a gradient counts with each of its colours, the worst deciding. Texts of disabled
 * controls are exempt, as accessibility guidelines have them; text over an image, whose
 * colours no style tells, is reported as such.
 */
export function illegibleTexts(page: Page): Promise<string[]> {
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

/** Where every control of the page below its header lies, in document order. (In the header
 * the live figures' changing widths move the undo buttons and meters on their own.) */
export const controlBoxes = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('button, input, select, [role="slider"], [role="switch"]')].filter((e) => !e.closest('header.top')).map((e) => {
      const b = e.getBoundingClientRect();
      return `${e.getAttribute('aria-label') ?? e.textContent?.trim().slice(0, 20)} ${b.x},${b.y} ${b.width}x${b.height}`;
    }),
  );
