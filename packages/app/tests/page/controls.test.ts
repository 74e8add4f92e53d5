import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Locator } from 'playwright-core';
import { addModule, canRun, chromiumPath, closeBrowser, openPage, until, type Harness } from './harness.ts';

if (!canRun) console.warn(`page tests skipped: they need ${chromiumPath} and a built page in KV_PAGE_DIR`);

describe.skipIf(!canRun)('knobs and switches', () => {
  let h: Harness;

  beforeEach(async () => {
    h = await openPage();
    const { page } = h;
    await addModule(page, 'drive', 'core.gear.honey');
    await page.getByRole('slider', { name: 'Drive' }).waitFor();
  });
  afterEach(async () => {
    await h?.close();
  });
  afterAll(closeBrowser);

  const now = async (dial: Locator) => Number(await dial.getAttribute('aria-valuenow'));
  const undo = (h: Harness) => h.page.locator('button.undo');

  it('a vertical drag is one gesture and one undo step', async () => {
    const { page, engine } = h;
    const dial = page.getByRole('slider', { name: 'Drive' });
    const box = (await dial.boundingBox())!;
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    const before = engine.requests.length;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (const dy of [10, 20, 30, 40]) await page.mouse.move(x, y - dy);
    await page.mouse.up();
    await until(() => engine.names().includes('session.dispatch') && (engine.requests.at(-1)?.argument as { kind?: string })?.kind === 'endGesture', 'the gesture to end');
    const kinds = engine.requests.slice(before).map((r) => (r.argument as { kind: string }).kind);
    expect(kinds[0]).toBe('beginGesture');
    expect(kinds.at(-1)).toBe('endGesture');
    expect(kinds.filter((k) => k === 'commit').length).toBeGreaterThanOrEqual(1);
    await expect.poll(() => now(dial)).toBeCloseTo(7.5, 5);
    await expect.poll(() => undo(h).textContent()).toBe('Undo Set Honey Drive');
    await undo(h).click();
    await expect.poll(() => now(dial)).toBe(5.5);
    await expect.poll(() => undo(h).textContent()).toBe('Undo Add Honey');
    await page.locator('button.redo').click();
    await expect.poll(() => now(dial)).toBeCloseTo(7.5, 5);
  });

  it('Shift makes a drag ten times finer', async () => {
    const { page } = h;
    const dial = page.getByRole('slider', { name: 'Drive' });
    const box = (await dial.boundingBox())!;
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    await page.keyboard.down('Shift');
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y - 20);
    await page.mouse.move(x, y - 40);
    await page.mouse.up();
    await page.keyboard.up('Shift');
    await expect.poll(() => now(dial)).toBeCloseTo(5.7, 5);
  });

  it('arrow keys, wheel and double-click move the value', async () => {
    const { page } = h;
    const dial = page.getByRole('slider', { name: 'Drive' });
    await dial.focus();
    await page.keyboard.press('ArrowUp');
    await expect.poll(() => now(dial)).toBeCloseTo(5.6, 5);
    await page.keyboard.press('Shift+ArrowDown');
    await expect.poll(() => now(dial)).toBeCloseTo(5.59, 5);
    await page.keyboard.press('End');
    await expect.poll(() => now(dial)).toBe(10);
    await dial.dblclick();
    await expect.poll(() => now(dial)).toBe(5.5);
    await dial.hover();
    await page.mouse.wheel(0, -100);
    await expect.poll(() => now(dial)).toBeCloseTo(5.6, 5);
    await page.mouse.wheel(0, 100);
    await page.mouse.wheel(0, 100);
    await expect.poll(() => now(dial)).toBeCloseTo(5.4, 5);
  });

  it('a typed value with its unit is taken, a senseless one is not', async () => {
    const { page } = h;
    const level = page.getByRole('slider', { name: 'Level' });
    await page.locator('.knob', { has: level }).locator('button.value').click();
    const input = page.getByLabel('Level value');
    await input.fill('-3 dB');
    await input.press('Enter');
    await expect.poll(() => now(level)).toBe(-3);
    await expect.poll(() => page.locator('.knob', { has: level }).locator('button.value').textContent()).toBe('-3.00 dB');
    await level.focus();
    await page.keyboard.press('Enter');
    await page.getByLabel('Level value').fill('loud');
    await page.getByLabel('Level value').press('Enter');
    await expect.poll(() => page.getByLabel('Level value').getAttribute('aria-invalid')).toBe('true');
    await expect.poll(() => now(level)).toBe(-3);
  });

  it('Ctrl+Z and Ctrl+Shift+Z undo and redo', async () => {
    const { page } = h;
    const dial = page.getByRole('slider', { name: 'Drive' });
    await dial.focus();
    await page.keyboard.press('End');
    await expect.poll(() => now(dial)).toBe(10);
    await page.keyboard.press('Control+z');
    await expect.poll(() => now(dial)).toBe(5.5);
    await page.keyboard.press('Control+Shift+Z');
    await expect.poll(() => now(dial)).toBe(10);
    await expect.poll(() => page.locator('button.redo').textContent()).toBe('Redo');
  });

  it('the context menu arms MIDI learn for the knob', async () => {
    const { page, engine } = h;
    await page.getByRole('slider', { name: 'Tone' }).click({ button: 'right' });
    await until(() => engine.names().includes('midi.learn'), 'midi.learn');
    expect(engine.requests.find((r) => r.name === 'midi.learn')!.argument).toEqual({ target: { type: 'param', track: 'track-1', node: 'honey-1', param: 'tone' } });
    await expect.poll(() => page.getByText('Move a control…').count()).toBe(1);
    engine.handle('session.dispatch', {
      kind: 'commit',
      label: 'Learn MIDI',
      operations: [{ op: 'insert', path: '/mappings/-', value: { source: { type: 'cc', channel: 1, number: 7 }, target: { type: 'param', track: 'track-1', node: 'honey-1', param: 'tone' } } }],
    });
    await expect.poll(() => page.getByText('Move a control…').count()).toBe(0);
    await page.getByTitle('Mapped to MIDI').waitFor();
  });

  it('switches and choices are single undo steps', async () => {
    const { page } = h;
    await addModule(page, 'amp', 'core.gear.glasshouse');
    // Glasshouse starts bright.
    await page.getByRole('switch', { name: 'Bright' }).click();
    await expect.poll(() => page.getByRole('switch', { name: 'Bright' }).getAttribute('aria-checked')).toBe('false');
    await expect.poll(() => undo(h).textContent()).toBe('Undo Set Glasshouse Bright');
    await addModule(page, 'delay', 'core.gear.spool');
    await page.getByRole('combobox', { name: 'Stereo' }).selectOption('Ping-pong');
    await expect.poll(() => undo(h).textContent()).toBe('Undo Set Spool Stereo');
  });
});
