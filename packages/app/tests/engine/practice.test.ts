import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { addModule, chromiumPath } from '../page/harness.ts';
import { ask, usePageServer } from './enginePage.ts';
import { serverPath } from './server.ts';

const canRun = existsSync(chromiumPath) && serverPath !== '';
if (!canRun) console.warn(`engine page tests skipped: they need ${chromiumPath} and KV_PAGE_SERVER`);

interface Node {
  id: string;
  module: string;
  params?: Record<string, unknown>;
}
interface Document {
  tracks: { rig: { nodes: Node[]; connections: { from: string; to: string }[] } }[];
  transport?: { tempo?: number; metronome?: { on?: boolean } };
}

/** A mono 16-bit WAV: a decaying low note with its harmonics and a little noise. */
function referenceWav(seconds = 4, rate = 48000): Buffer {
  const n = seconds * rate;
  const data = Buffer.alloc(44 + n * 2);
  data.write('RIFF', 0);
  data.writeUInt32LE(36 + n * 2, 4);
  data.write('WAVEfmt ', 8);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write('data', 36);
  data.writeUInt32LE(n * 2, 40);
  let seed = 1;
  for (let i = 0; i < n; ++i) {
    const t = i / rate;
    const env = Math.exp(-((t % 1) * 3));
    let v = 0;
    for (let h = 1; h <= 8; ++h) v += Math.sin(2 * Math.PI * 110 * h * t) / h;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    v = 0.3 * env * v + 0.02 * (seed / 2147483648 - 0.5);
    data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, v)) * 32767), 44 + i * 2);
  }
  return data;
}

describe.skipIf(!canRun)('practising against the real engine', () => {
  const pages = usePageServer();
  const open = async (width = 1280): Promise<Page> => (await pages.open({ width, height: 900 })).page;
  const engineDocument = async (page: Page): Promise<Document> => {
    const reply = await ask<{ document: Document }>(page, 'session.snapshot');
    if (!reply.ok) throw new Error(reply.error);
    return reply.value.document;
  };
  const panel = async (page: Page, name: string) => page.locator('aside nav').getByRole('button', { name, exact: true }).click();

  it('sounds the metronome in the output, and the trainer raises the tempo bar by bar', async () => {
    const page = await open();
    // Only the clicks reach the output: the test tone's track is muted.
    const mute = await ask(page, 'session.dispatch', { kind: 'commit', label: 'Mute', operations: [{ op: 'set', path: '/tracks/0/mute', value: true }] });
    expect(mute.ok).toBe(true);
    const output = () => page.getByRole('group', { name: 'Output', exact: true }).locator('.db').textContent();
    await expect.poll(output).toBe('−∞');
    await panel(page, 'Practice');
    await page.getByRole('button', { name: '▶ Play' }).click();
    let loudest = -100;
    // The figure is printed four times a second and a click is short: on a loaded machine
    // it can take many prints before one lands on a click.
    await expect
      .poll(
        async () => {
          const text = (await output())!;
          if (text !== '−∞' && text !== '—') loudest = Math.max(loudest, Number(text));
          return loudest;
        },
        { timeout: 45_000 },
      )
      .toBeGreaterThan(-30);
    await expect.poll(async () => (await engineDocument(page)).transport?.metronome?.on).toBe(true);
    await expect.poll(() => page.getByRole('button', { name: '■ Stop' }).count()).toBe(1);

    // 100 to 120 by 10 every bar: 110 one bar after the first bar line.
    await page.getByLabel('Trainer start').fill('100');
    await page.getByLabel('Trainer start').press('Enter');
    await page.getByLabel('Trainer step').fill('10');
    await page.getByLabel('Trainer step').press('Enter');
    await page.getByLabel('Trainer every').fill('1');
    await page.getByLabel('Trainer every').press('Enter');
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    const state = page.getByRole('status', { name: 'Trainer state' });
    await expect.poll(() => state.textContent()).toContain('running · 100.0 bpm');
    await expect.poll(() => state.textContent(), { timeout: 30_000 }).toContain('110.0 bpm');
    await expect.poll(() => page.getByLabel('Tempo', { exact: true }).inputValue()).toBe('110');
    if (process.env.KV_SCREENSHOTS) await page.screenshot({ path: `${process.env.KV_SCREENSHOTS}/practice.png` });
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await expect.poll(() => state.textContent()).toBe('off');
    await page.getByRole('button', { name: '■ Stop' }).click();
    await expect.poll(async () => (await engineDocument(page)).transport?.metronome?.on).toBe(false);
  });

  it('takes "50%" typed into a mix as half', async () => {
    const page = await open();
    await addModule(page, 'delay', 'core.gear.spool');
    const mix = page.getByRole('slider', { name: 'Mix' });
    await mix.waitFor();
    await page.locator('.knob', { has: mix }).locator('button.value').click();
    await page.getByLabel('Mix value').fill('50%');
    await page.getByLabel('Mix value').press('Enter');
    await expect.poll(async () => (await engineDocument(page)).tracks[0]!.rig.nodes[0]!.params?.['mix']).toBe(0.5);
    await expect.poll(() => page.locator('.knob', { has: mix }).locator('button.value').textContent()).toBe('50.0%');
  });

  it('saves a setlist of two songs in order and removes it', async () => {
    const page = await open();
    await panel(page, 'Setlists');
    await page.getByRole('button', { name: 'New setlist' }).click();
    await page.getByLabel('Setlist name').fill('Friday');
    const presets = await page.getByLabel('Preset to add').locator('option').evaluateAll((o) => o.map((x) => (x as HTMLOptionElement).value));
    expect(presets.length).toBeGreaterThanOrEqual(2);
    for (const p of presets.slice(0, 2)) {
      await page.getByLabel('Preset to add').selectOption(p);
      await page.getByRole('button', { name: 'Add song' }).click();
    }
    await page.getByLabel('Song 2 tempo').fill('96');
    await page.getByLabel('Song 2 tempo').press('Tab');
    await page.getByRole('button', { name: 'Move song 2 up' }).click();
    await page.getByRole('button', { name: 'Save setlist' }).click();
    const entry = page.getByRole('listitem').filter({ hasText: 'Friday' });
    await entry.getByRole('button', { name: 'Remove' }).waitFor();
    const listed = await ask<{ setlists: { path: string; setlist: { name: string; steps: { preset: string; tempo?: number }[] } }[] }>(page, 'setlist.list', {});
    const friday = listed.ok ? listed.value.setlists.find((s) => s.setlist.name === 'Friday') : undefined;
    expect(friday?.setlist.steps.map((s) => [s.preset, s.tempo ?? null])).toEqual([[presets[1], 96], [presets[0], null]]);
    await entry.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(() => entry.count()).toBe(0);
    const after = await ask<{ setlists: { setlist: { name: string } }[] }>(page, 'setlist.list', {});
    expect(after.ok && after.value.setlists.some((s) => s.setlist.name === 'Friday')).toBe(false);
  });

  it('matches the rig to a reference and applies the match EQ', async () => {
    const page = await open();
    await addModule(page, 'amp', 'core.gear.glasshouse');
    await panel(page, 'Tone match');
    await page.getByLabel('Reference recording').setInputFiles({ name: 'reference.wav', mimeType: 'audio/wav', buffer: referenceWav() });
    await page.getByRole('button', { name: 'Analyse' }).click();
    await page.getByRole('img', { name: 'Match curve' }).waitFor({ timeout: 60_000 });
    if (process.env.KV_SCREENSHOTS) await page.screenshot({ path: `${process.env.KV_SCREENSHOTS}/match.png` });
    await page.getByLabel('Match amount').fill('50');
    await page.getByRole('button', { name: /^Apply to/ }).click();
    await expect.poll(async () => (await engineDocument(page)).tracks[0]!.rig.nodes.map((n) => n.module)).toEqual(['core.gear.glasshouse', 'core.eq.match']);
    const doc = await engineDocument(page);
    expect(doc.tracks[0]!.rig.nodes[1]!.params?.['amount']).toBe(0.5);
    expect(doc.tracks[0]!.rig.connections).toContainEqual({ from: 'match', to: 'output' });
    await page.getByRole('button', { name: 'Clear' }).click();
    await expect.poll(() => page.getByRole('img', { name: 'Match curve' }).count()).toBe(0);
  });

  it('fits 900 pixels: five modules, a long undo label, and a header that keeps its height', async () => {
    const page = await open(900);
    const header = page.locator('header.top');
    const before = (await header.boundingBox())!.height;
    const listed = await ask<{ modules: { id: string; category: string; listed: boolean }[] }>(page, 'modules.list');
    const five = listed.ok ? listed.value.modules.filter((m) => m.listed && !['input', 'instrument'].includes(m.category)).slice(0, 5) : [];
    expect(five.length).toBe(5);
    for (const m of five) await addModule(page, m.category, m.id);
    await expect.poll(async () => (await engineDocument(page)).tracks[0]!.rig.nodes.length).toBe(5);
    const rename = await ask(page, 'session.dispatch', {
      kind: 'commit',
      label: 'Set the very long name of a module that nobody would ever shorten by hand',
      operations: [{ op: 'set', path: '/tracks/0/name', value: 'Lead guitar' }],
    });
    expect(rename.ok).toBe(true);
    const undo = page.locator('button.undo');
    await expect.poll(() => undo.getAttribute('title')).toContain('nobody would ever shorten');
    expect((await header.boundingBox())!.height).toBe(before);
    // Nothing of the page runs off to the side; the chain scrolls inside its track.
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(900);
    await page.mouse.wheel(0, 600);
    expect((await header.boundingBox())!.y).toBe(0);
    if (process.env.KV_SCREENSHOTS) await page.screenshot({ path: `${process.env.KV_SCREENSHOTS}/page-900.png`, fullPage: false });
  });
});
