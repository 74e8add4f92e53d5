import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { addModule, chromiumPath } from '../page/harness.ts';
import { usePageServer } from './enginePage.ts';
import { serverPath, type PageServer } from './server.ts';

const canRun = existsSync(chromiumPath) && serverPath !== '';
if (!canRun) console.warn(`engine page tests skipped: they need ${chromiumPath} and KV_PAGE_SERVER`);

interface Node {
  id: string;
  module: string;
  params?: Record<string, unknown>;
}
interface Snapshot {
  document: { tracks: { rig: { nodes: Node[] } }[]; ui?: { presetName?: string } };
}

describe.skipIf(!canRun)('the page against the real engine', () => {
  const pages = usePageServer();
  let server: PageServer | undefined;
  const open = async (): Promise<Page> => {
    const opened = await pages.open();
    server = opened.server;
    return opened.page;
  };
  /** The real engine's document, asked for through the page's own bridge. */
  const engineDocument = async (page: Page) => {
    const reply = await page.evaluate(() =>
      (window as unknown as { __KV__: { request(name: string): Promise<{ ok: boolean; value: Snapshot }> } }).__KV__.request('session.snapshot'),
    );
    expect(reply.ok).toBe(true);
    return reply.value.document;
  };
  const nodes = async (page: Page) => (await engineDocument(page)).tracks[0]!.rig.nodes;
  const now = async (dial: Locator) => Number(await dial.getAttribute('aria-valuenow'));
  /** Honey's Drive in the engine's document; a value at its default is left out there. */
  const driveParam = async (page: Page) => {
    const honey = (await nodes(page)).find((n) => n.module === 'core.gear.honey');
    return honey ? (honey.params?.drive ?? 5.5) : undefined;
  };

  it('adds a drive and an amp, turns a knob by mouse and by key, and undoes', async () => {
    const page = await open();
    await addModule(page, 'drive', 'core.gear.honey');
    await addModule(page, 'amp', 'core.gear.glasshouse');
    await page.getByRole('slider', { name: 'Gain' }).waitFor();
    await expect.poll(async () => (await nodes(page)).map((n) => n.module)).toEqual(['core.gear.honey', 'core.gear.glasshouse']);
    await expect.poll(() => page.locator('button.undo').textContent()).toBe('Undo Add Glasshouse');

    const dial = page.getByRole('slider', { name: 'Drive' });
    const start = await now(dial);
    const box = (await dial.boundingBox())!;
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (const dy of [10, 20, 30, 40]) await page.mouse.move(x, y - dy);
    await page.mouse.up();
    // Forty pixels up is a fifth of the knob's travel: Drive runs from 0 to 10.
    const dragged = start + 2;
    await expect.poll(() => now(dial)).toBeCloseTo(dragged, 5);
    await expect.poll(() => driveParam(page)).toBeCloseTo(dragged, 5);
    await expect.poll(() => page.locator('button.undo').textContent()).toBe('Undo Set Honey Drive');

    await dial.focus();
    await page.keyboard.press('ArrowUp');
    await expect.poll(() => now(dial)).toBeCloseTo(dragged + 0.1, 5);
    await expect.poll(() => driveParam(page)).toBeCloseTo(dragged + 0.1, 5);

    await page.keyboard.press('Control+z');
    await expect.poll(() => now(dial)).toBeCloseTo(dragged, 5);
    await page.locator('button.undo').click();
    await expect.poll(() => now(dial)).toBeCloseTo(start, 5);
    await expect.poll(() => driveParam(page)).toBeCloseTo(start, 5);
    await page.locator('button.undo').click();
    await expect.poll(async () => (await nodes(page)).map((n) => n.module)).toEqual(['core.gear.honey']);
  });

  it('switches scenes', async () => {
    const page = await open();
    await addModule(page, 'drive', 'core.gear.honey');
    const dial = page.getByRole('slider', { name: 'Drive' });
    await page.getByRole('button', { name: '+ Scene' }).click();
    await page.getByRole('button', { name: 'Scene 1' }).waitFor();
    await dial.focus();
    await page.keyboard.press('Home');
    await page.getByRole('button', { name: '+ Scene' }).click();
    await page.getByRole('button', { name: 'Scene 2' }).waitFor();
    await dial.focus();
    await page.keyboard.press('End');
    await expect.poll(() => now(dial)).toBe(10);
    await page.getByRole('button', { name: 'Scene 1' }).click();
    await expect.poll(() => now(dial)).toBe(0);
    await page.getByRole('button', { name: 'Scene 2' }).click();
    await expect.poll(() => now(dial)).toBe(10);
    // The engine keeps the scene: a fresh page shows it.
    await page.getByRole('button', { name: 'Scene 1' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Scene 1' }).getAttribute('aria-pressed')).toBe('true');
    await page.reload();
    await expect.poll(() => now(page.getByRole('slider', { name: 'Drive' }))).toBe(0);
    await expect.poll(() => page.getByRole('button', { name: 'Scene 1' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('saves a preset, and opens it again after a reload', async () => {
    const page = await open();
    await addModule(page, 'drive', 'core.gear.honey');
    const dial = page.getByRole('slider', { name: 'Drive' });
    await dial.focus();
    await page.keyboard.press('End');
    await expect.poll(() => driveParam(page)).toBe(10);
    await page.getByRole('button', { name: 'Save as…' }).click();
    await page.getByLabel('Preset name').fill('Lead Tone');
    await page.getByRole('region', { name: 'Presets' }).locator('form').getByRole('button', { name: 'Save' }).click();
    await page.locator('header.top .preset').getByText('Lead Tone').waitFor();
    expect(existsSync(join(server!.home, 'data/Korvel/Library/presets/Lead Tone.kvpreset'))).toBe(true);

    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+z');
    await expect.poll(async () => (await nodes(page)).length).toBe(0);
    await page.reload();
    await page.getByText('Undo', { exact: true }).waitFor();
    await expect.poll(() => page.getByRole('slider', { name: 'Drive' }).count()).toBe(0);
    const entry = page.getByRole('region', { name: 'Presets' }).locator('li button.entry', { hasText: 'Lead Tone' });
    await entry.click();
    await expect.poll(() => now(page.getByRole('slider', { name: 'Drive' }))).toBe(10);
    await page.locator('header.top .preset').getByText('Lead Tone').waitFor();
    expect(await driveParam(page)).toBe(10);
  });

  it('reports its start once per load and shows the test tone on the meters', async () => {
    const page = await open();
    await expect.poll(() => server!.startups.length).toBe(1);
    expect(server!.startups[0]!.interactive).toBeGreaterThan(0);
    const reading = (name: string) => page.getByRole('group', { name, exact: true }).locator('.db').textContent();
    const levels = new Set<string>();
    await expect
      .poll(async () => {
        const text = (await reading('Input'))!;
        if (/^-?\d+\.\d$/.test(text)) levels.add(text);
        return levels.size;
      })
      .toBeGreaterThanOrEqual(3);
    // The plucked tone peaks at -6 dBFS and decays: never louder than that.
    for (const level of levels) expect(Number(level)).toBeLessThanOrEqual(-5.9);
    await expect.poll(async () => /^-?\d+\.\d$/.test((await reading('Output'))!)).toBe(true);
    await page.reload();
    await page.getByText('Undo', { exact: true }).waitFor();
    await expect.poll(() => server!.startups.length).toBe(2);
  });
});
