// What the page exports, read back from the files the engine wrote: a take recorded from
// the live input and re-amped through the current rig into a new take, the looper's loop
// saved where the save panel says, and the session as a preset file.

import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { addModule, chromiumPath } from '../page/harness.ts';
import { ask, usePageServer } from './enginePage.ts';
import { serverPath, type PageServer } from './server.ts';

const canRun = existsSync(chromiumPath) && serverPath !== '';
if (!canRun) console.warn(`engine page tests skipped: they need ${chromiumPath} and KV_PAGE_SERVER`);

interface Take {
  id: string;
  name: string;
  kind: string;
  seconds: number;
  hasDi: boolean;
  hasProcessed: boolean;
}
interface RecorderState {
  takes: Take[];
  recording: boolean;
  rendering: string | null;
}

interface Wav {
  format: number;
  channels: number;
  rate: number;
  bits: number;
  /** Every sample of every channel, interleaved, as -1..1. */
  samples: Float64Array;
}

/** Reads a RIFF WAVE file's format and samples; throws on anything that is not one. */
function readWav(bytes: Buffer): Wav {
  if (bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') throw new Error('not a RIFF WAVE file');
  if (bytes.readUInt32LE(4) !== bytes.length - 8) throw new Error(`the RIFF size ${bytes.readUInt32LE(4)} is not the file's ${bytes.length - 8}`);
  let at = 12;
  let fmt: Omit<Wav, 'samples'> | undefined;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      let format = bytes.readUInt16LE(body);
      // WAVE_FORMAT_EXTENSIBLE carries the real format in its sub-format's first two bytes.
      if (format === 0xfffe) format = bytes.readUInt16LE(body + 24);
      fmt = { format, channels: bytes.readUInt16LE(body + 2), rate: bytes.readUInt32LE(body + 4), bits: bytes.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      if (!fmt) throw new Error('the data chunk comes before the format');
      if (body + size > bytes.length) throw new Error(`the data chunk's ${size} bytes run past the file's end`);
      const width = fmt.bits / 8;
      const samples = new Float64Array(Math.floor(size / width));
      for (let i = 0; i < samples.length; ++i) {
        const p = body + i * width;
        if (fmt.format === 3 && fmt.bits === 32) samples[i] = bytes.readFloatLE(p);
        else if (fmt.format === 1 && fmt.bits === 16) samples[i] = bytes.readInt16LE(p) / 32768;
        else if (fmt.format === 1 && fmt.bits === 24) samples[i] = bytes.readIntLE(p, 3) / 8388608;
        else if (fmt.format === 1 && fmt.bits === 32) samples[i] = bytes.readInt32LE(p) / 2147483648;
        else throw new Error(`format ${fmt.format} with ${fmt.bits} bits is not read here`);
      }
      return { ...fmt, samples };
    }
    at = body + size + (size % 2);
  }
  throw new Error('no data chunk');
}

const peakOf = (samples: Float64Array) => samples.reduce((m, v) => Math.max(m, Math.abs(v)), 0);

describe.skipIf(!canRun)('exporting audio from the page', () => {
  const pages = usePageServer();
  const open = async (): Promise<{ page: Page; server: PageServer }> => pages.open({ width: 1280, height: 900 });
  const recorder = async (page: Page): Promise<RecorderState> => {
    const reply = await ask<RecorderState>(page, 'recorder.get');
    if (!reply.ok) throw new Error(reply.error);
    return reply.value;
  };

  /** Records about two seconds of the test tone from the Takes panel; the new take. */
  const recordTake = async (page: Page): Promise<Take> => {
    await page.locator('aside nav').getByRole('button', { name: 'Takes', exact: true }).click();
    await page.getByText('No takes yet.').waitFor();
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    // The recorder's telemetry counts the seconds; two of them hold two plucks of the tone.
    const status = page.getByRole('status').filter({ hasText: 'Recording' });
    await expect.poll(async () => Number(/Recording (\d+):(\d+\.\d)/.exec((await status.textContent()) ?? '')?.[2] ?? 0)).toBeGreaterThanOrEqual(2);
    await page.getByRole('button', { name: 'Stop recording' }).click();
    const takes = page.getByRole('list', { name: 'Take list' }).getByRole('listitem');
    await expect.poll(() => takes.filter({ hasText: 'recorded' }).count()).toBe(1);
    const recorded = (await recorder(page)).takes.find((t) => t.kind === 'recorded')!;
    expect(recorded.hasDi).toBe(true);
    await expect.poll(async () => (await recorder(page)).recording).toBe(false);
    return recorded;
  };

  it('records a take, re-amps it through the rig with its progress shown, and the WAV reads back', async () => {
    const { page, server } = await open();
    // The rig the take is exported through: the amp makes the export differ from the DI.
    await addModule(page, 'amp', 'core.gear.glasshouse');
    const recorded = await recordTake(page);
    const takes = page.getByRole('list', { name: 'Take list' }).getByRole('listitem');

    // The export: the page shows it running, then the new take.
    const row = takes.filter({ hasText: 'recorded' });
    await row.getByRole('button', { name: 'Re-amp' }).click();
    const running = row.getByRole('button', { name: 'Re-amping…' });
    await expect.poll(async () => (await running.count()) === 1 || (await takes.filter({ hasText: 'reamped' }).count()) === 1).toBe(true);
    if (process.env.KV_SCREENSHOTS && (await running.count()) === 1) await page.screenshot({ path: `${process.env.KV_SCREENSHOTS}/export-running.png` });
    await expect.poll(() => takes.filter({ hasText: 'reamped' }).count(), { timeout: 60_000 }).toBe(1);
    await expect.poll(() => row.getByRole('button', { name: 'Re-amp' }).isEnabled()).toBe(true);
    if (process.env.KV_SCREENSHOTS) await page.screenshot({ path: `${process.env.KV_SCREENSHOTS}/export-done.png` });
    const state = await recorder(page);
    expect(state.rendering).toBeNull();
    const reamped = state.takes.find((t) => t.kind === 'reamped')!;
    expect(reamped.hasProcessed).toBe(true);

    const dry = readWav(await readFile(join(server.data, 'Takes', recorded.id, 'di.wav')));
    const wet = readWav(await readFile(join(server.data, 'Takes', reamped.id, 'processed.wav')));
    expect(dry.rate).toBe(48000);
    expect(wet.rate).toBe(48000);
    expect(wet.channels).toBeGreaterThanOrEqual(1);
    // As long as the dry take, give or take the rig's latency and tail, and never empty.
    const seconds = (w: Wav) => w.samples.length / w.channels / w.rate;
    expect(seconds(dry)).toBeGreaterThanOrEqual(2);
    expect(Math.abs(seconds(wet) - seconds(dry))).toBeLessThan(1);
    // The tone peaks near -6 dBFS; the amp's sound of it is neither silent nor broken.
    expect(peakOf(dry.samples)).toBeGreaterThan(0.1);
    expect(peakOf(wet.samples)).toBeGreaterThan(0.01);
    expect(wet.samples.every((v) => Number.isFinite(v) && Math.abs(v) <= 1)).toBe(true);
    // What was written is the rig's sound, not the dry take copied.
    const frames = Math.min(dry.samples.length / dry.channels, wet.samples.length / wet.channels);
    let differs = 0;
    for (let i = 0; i < frames; ++i) differs = Math.max(differs, Math.abs(wet.samples[i * wet.channels]! - dry.samples[i * dry.channels]!));
    expect(differs).toBeGreaterThan(0.01);
  });

  it("matches the rig to another take's sound, playing a take's DI, and applies the match EQ", async () => {
    const { page, server } = await open();
    // The reference is a second take: the first re-amped through the amp.
    await addModule(page, 'amp', 'core.gear.glasshouse');
    const recorded = await recordTake(page);
    const takes = page.getByRole('list', { name: 'Take list' }).getByRole('listitem');
    await takes.filter({ hasText: 'recorded' }).getByRole('button', { name: 'Re-amp' }).click();
    await expect.poll(() => takes.filter({ hasText: 'reamped' }).count(), { timeout: 60_000 }).toBe(1);
    const reamped = (await recorder(page)).takes.find((t) => t.kind === 'reamped')!;
    const reference = await readFile(join(server.data, 'Takes', reamped.id, 'processed.wav'));

    // Matched against the first take's DI played through the rig.
    await page.locator('aside nav').getByRole('button', { name: 'Tone match', exact: true }).click();
    await page.getByLabel('Reference recording').setInputFiles({ name: 'reamped.wav', mimeType: 'audio/wav', buffer: reference });
    await page.getByLabel('Playing').selectOption('take');
    await page.getByLabel('Take', { exact: true }).selectOption(recorded.id);
    await page.getByRole('button', { name: 'Analyse' }).click();
    await page.getByRole('img', { name: 'Match curve' }).waitFor({ timeout: 60_000 });
    if (process.env.KV_SCREENSHOTS) await page.screenshot({ path: `${process.env.KV_SCREENSHOTS}/match-takes.png` });
    const analysed = await ask<{ result: { frequencies: number[]; reference: number[] } | null }>(page, 'match.get');
    expect(analysed.ok && (analysed.value.result?.frequencies.length ?? 0) > 0).toBe(true);
    await page.getByRole('button', { name: /^Apply to/ }).click();
    const nodes = async () => {
      const reply = await ask<{ document: { tracks: { rig: { nodes: { module: string }[] } }[] } }>(page, 'session.snapshot');
      return reply.ok ? reply.value.document.tracks[0]!.rig.nodes.map((n) => n.module) : [];
    };
    await expect.poll(nodes).toEqual(['core.gear.glasshouse', 'core.eq.match']);
  });

  it("saves the looper's one-bar loop as a WAV file where the save panel says", async () => {
    const { page, server } = await open();
    await addModule(page, 'utility', 'core.utility.looper');
    // One bar at the session's 120 bpm in 4/4: the looper closes the loop itself after 2 s.
    await page.getByLabel('Length', { exact: true }).selectOption({ label: '1 Bar' });
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    // Until the bar is recorded the looper has no loop to hand over and the page shows why;
    // then the save goes through.
    const saved = page.getByRole('status').filter({ hasText: 'Saved the loop to' });
    const save = page.getByRole('button', { name: 'Save loop' });
    await expect
      .poll(async () => {
        if ((await saved.count()) === 0 && (await save.isEnabled())) await save.click();
        return saved.count();
      }, { timeout: 30_000, interval: 250 })
      .toBe(1);
    if (process.env.KV_SCREENSHOTS) await page.screenshot({ path: `${process.env.KV_SCREENSHOTS}/export-loop.png` });
    const path = join(server.data, 'Saved', 'Loop.wav');
    expect(await saved.textContent()).toContain(path);
    // It says which point of the rig the file holds: the looper's own input, right after the rig's input.
    expect(await saved.textContent()).toContain('as Looper took it in, after the input');
    const loop = readWav(await readFile(path));
    expect([loop.format, loop.channels, loop.bits, loop.rate]).toEqual([3, 2, 32, 48000]);
    expect(loop.samples.length / 2).toBe(2 * 48000);
    // The tone's plucks, as the input played them: two peaks near -6 dBFS.
    expect(peakOf(loop.samples)).toBeGreaterThan(0.1);
    expect(loop.samples.every((v) => Number.isFinite(v) && Math.abs(v) <= 1)).toBe(true);
  });

  it('exports the session as a preset file that downloads and is kept in the library', async () => {
    const { page, server } = await open();
    await addModule(page, 'amp', 'core.gear.glasshouse');
    const files = page.getByRole('region', { name: 'Preset files' });
    await files.getByLabel('Export what').selectOption('session');
    await files.getByRole('checkbox', { name: 'Keep a copy in the library' }).check();
    const [download] = await Promise.all([page.waitForEvent('download'), files.getByRole('button', { name: 'Export preset' }).click()]);
    expect(download.suggestedFilename()).toBe('Untitled.kvpreset');
    const downloaded = await readFile((await download.path())!, 'utf8');
    const kept = join(server.home, 'data', 'Korvel', 'Library', 'Exports', 'Untitled.kvpreset');
    await page.getByRole('status').filter({ hasText: `kept it in ${kept}` }).waitFor();
    expect(await readFile(kept, 'utf8')).toBe(downloaded);
    const preset = JSON.parse(downloaded) as { kind: string; session: { tracks: { rig: { nodes: { module: string }[] } }[] } };
    expect(preset.kind).toBe('session');
    expect(preset.session.tracks[0]!.rig.nodes.map((n) => n.module)).toEqual(['core.gear.glasshouse']);
  });
});
