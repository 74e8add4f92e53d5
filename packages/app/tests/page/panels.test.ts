import { afterAll, afterEach, describe, expect, it } from 'vitest';
import type { PresetEntry, SetlistEntry } from '@korvel/bridge';
import type { Page } from 'playwright-core';
import { canvasPixels, rgb, shows } from './canvas.ts';
import { addModule, canRun, closeBrowser, openPage, until, type Harness } from './harness.ts';

/** Where a meter's left bar is drawn to and where its hold stands, as fractions of the bar:
 * read from the middle row of the bar on the meter's canvas. */
async function leftBar(page: Page, meter: string): Promise<{ peak: number; hold: number }> {
  const pixels = await canvasPixels(page.getByRole('group', { name: meter, exact: true }).locator('canvas'));
  let peak = 0;
  let hold = 0;
  for (let x = 0; x < pixels.width; ++x) {
    const pixel = pixels.at(x, 2);
    if (shows(pixel, rgb('#fff'), 30)) hold = x + 1;
    else if (!shows(pixel, rgb('#2a2e35'), 12)) peak = x + 1;
  }
  return { peak: peak / pixels.width, hold: hold / pixels.width };
}

const preset = (path: string, name: string, source: PresetEntry['source'], category: string): PresetEntry => ({
  path,
  source,
  kind: 'session',
  meta: { name, category },
  modules: [],
  modified: 0,
});

const presets = [
  preset('presets/Crunch.kvpreset', 'Crunch', 'factory', 'Rock'),
  preset('presets/Glass.kvpreset', 'Glass', 'factory', 'Clean'),
  preset('presets/Mine.kvpreset', 'Mine', 'user', 'Rock'),
];

const setlists: SetlistEntry[] = [
  {
    path: 'setlists/Friday.kvsetlist',
    source: 'user',
    modified: 0,
    setlist: { name: 'Friday', steps: [{ preset: 'presets/Crunch.kvpreset' }, { preset: 'presets/Gone.kvpreset' }, { preset: 'presets/Glass.kvpreset' }] },
  },
];

describe.skipIf(!canRun)('scenes, libraries and panels', () => {
  let h: Harness | undefined;
  afterEach(async () => {
    await h?.close();
    h = undefined;
  });
  afterAll(closeBrowser);

  const ready = async (h: Harness) => h.page.getByText('Undo', { exact: true }).waitFor();
  const panel = (h: Harness, name: string) => h.page.locator('aside nav').getByRole('button', { name, exact: true }).click();

  it('adds, renames and switches scenes', async () => {
    h = await openPage();
    const { page } = h;
    await addModule(page, 'drive', 'core.gear.honey');
    await page.getByRole('button', { name: '+ Scene' }).click();
    await page.getByRole('button', { name: 'Scene 1' }).waitFor();
    const dial = page.getByRole('slider', { name: 'Drive' });
    await dial.focus();
    await page.keyboard.press('Home');
    await page.getByRole('button', { name: '+ Scene' }).click();
    await page.getByRole('button', { name: 'Scene 2' }).dblclick();
    await page.getByLabel('Scene name').fill('Solo');
    await page.getByLabel('Scene name').press('Enter');
    await page.getByRole('button', { name: 'Solo' }).waitFor();
    await expect.poll(() => page.locator('button.undo').textContent()).toBe('Undo Rename scene');
    await dial.focus();
    await page.keyboard.press('End');
    await expect.poll(() => dial.getAttribute('aria-valuenow')).toBe('10');
    await page.getByRole('button', { name: 'Scene 1' }).click();
    await expect.poll(() => dial.getAttribute('aria-valuenow')).toBe('0');
    await expect.poll(() => page.getByRole('button', { name: 'Scene 1' }).getAttribute('aria-pressed')).toBe('true');
    await page.getByRole('button', { name: 'Solo' }).click();
    await expect.poll(() => dial.getAttribute('aria-valuenow')).toBe('10');
  });

  it('browses presets by search, source and category, opens, saves, saves as and removes', async () => {
    h = await openPage({ presets });
    const { page, engine } = h;
    await ready(h);
    const list = page.getByRole('region', { name: 'Presets' }).locator('li button.entry');
    await expect.poll(() => list.allTextContents()).toEqual(['Crunch', 'Glass', 'Mine']);
    await page.getByLabel('Search presets').fill('gla');
    await expect.poll(() => list.allTextContents()).toEqual(['Glass']);
    await page.getByLabel('Search presets').fill('');
    await page.getByLabel('Source').selectOption('user');
    await expect.poll(() => list.allTextContents()).toEqual(['Mine']);
    await page.getByLabel('Source').selectOption('');
    await page.getByLabel('Preset category').selectOption('Rock');
    await expect.poll(() => list.allTextContents()).toEqual(['Crunch', 'Mine']);

    await list.filter({ hasText: 'Mine' }).click();
    await until(() => engine.names().includes('preset.open'), 'preset.open');
    expect(engine.requests.find((r) => r.name === 'preset.open')!.argument).toEqual({ path: 'presets/Mine.kvpreset' });
    await page.locator('header.top .preset').getByText('Mine').waitFor();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await until(() => engine.names().includes('preset.save'), 'preset.save');
    expect(engine.requests.find((r) => r.name === 'preset.save')!.argument).toEqual({ kind: 'session', meta: { name: 'Mine' }, replace: 'presets/Mine.kvpreset' });

    await page.getByRole('button', { name: 'Save as…' }).click();
    await page.getByLabel('Preset name').fill('Lead Tone');
    await page.getByLabel('Folder').fill('Live');
    await page.getByRole('region', { name: 'Presets' }).locator('form').getByRole('button', { name: 'Save' }).click();
    await page.locator('header.top .preset').getByText('Lead Tone').waitFor();
    expect(engine.requests.filter((r) => r.name === 'preset.save').at(-1)!.argument).toEqual({ kind: 'session', meta: { name: 'Lead Tone' }, folder: 'Live' });
    await page.getByLabel('Preset category').selectOption('');
    await expect.poll(() => list.allTextContents()).toEqual(['Crunch', 'Glass', 'Lead Tone', 'Mine']);

    page.once('dialog', (dialog) => void dialog.accept());
    await page.getByRole('button', { name: 'Remove Mine' }).click();
    await expect.poll(() => list.allTextContents()).toEqual(['Crunch', 'Glass', 'Lead Tone']);
  });

  it('points a first start at the factory presets, one of which loads with a click', async () => {
    h = await openPage({ presets });
    const { page, engine } = h;
    await ready(h);
    const note = page.getByRole('note', { name: 'Getting started' });
    // One factory preset per category; never the player's own.
    await expect.poll(() => note.getByRole('button').allTextContents()).toEqual(['Glass', 'Crunch', 'browse them all in Presets']);
    await note.getByRole('button', { name: 'Crunch' }).click();
    await until(() => engine.names().includes('preset.open'), 'preset.open');
    expect(engine.requests.find((r) => r.name === 'preset.open')!.argument).toEqual({ path: 'presets/Crunch.kvpreset' });
    await page.locator('header.top .preset').getByText('Crunch').waitFor();
    await expect.poll(() => note.count()).toBe(0);
  });

  it('loads a dropped preset file', async () => {
    h = await openPage();
    const { page, engine } = h;
    await ready(h);
    const file = { format: 1, kind: 'rig', meta: { name: 'Dropped' }, rig: { nodes: [], connections: [] } };
    const transfer = await page.evaluateHandle((text) => {
      const data = new DataTransfer();
      data.items.add(new File([text], 'Dropped.kvpreset', { type: 'application/json' }));
      return data;
    }, JSON.stringify(file));
    await page.getByRole('region', { name: 'Presets' }).dispatchEvent('drop', { dataTransfer: transfer });
    await until(() => engine.names().includes('preset.load'), 'preset.load');
    expect(engine.requests.find((r) => r.name === 'preset.load')!.argument).toEqual({ preset: file, track: 0 });
    await page.getByText('Loaded Dropped.kvpreset').waitFor();
  });

  it('opens a setlist, steps through it and shows a step’s problem', async () => {
    h = await openPage({ presets, setlists });
    const { page } = h;
    await ready(h);
    await panel(h, 'Setlists');
    await page.getByRole('button', { name: 'Friday' }).click();
    await page.getByText('Song 1 of 3').waitFor();
    await page.getByRole('button', { name: 'Next ▶' }).click();
    await page.getByText('Song 2 of 3').waitFor();
    await page.getByRole('alert').getByText("there is no preset 'presets/Gone.kvpreset'").waitFor();
    await page.getByRole('button', { name: 'Next ▶' }).click();
    await page.getByText('Song 3 of 3').waitFor();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Friday' }).waitFor();
  });

  it('shows meters with peak hold and clip marks, the master and the load', async () => {
    h = await openPage();
    const { page, engine } = h;
    await ready(h);
    engine.frame({ 'meter:input': [-0.05, -12, -6, -18], 'meter:output': [-20, -20, -24, -24], master: [-1.5, -0.3, -0.4], cpu: [0.25, 0.4] });
    await expect.poll(() => page.getByRole('button', { name: 'Input clip' }).getAttribute('class')).toContain('clipped');
    expect(await page.getByRole('button', { name: 'Output clip' }).getAttribute('class')).not.toContain('clipped');
    await page.getByText('Limiter -1.5 dB').waitFor();
    await page.getByText('TP -0.3 / -0.4 dB').waitFor();
    await page.getByText('DSP 25% (40%)').waitFor();
    engine.frame({ 'meter:input': [-30, -30, -36, -36] });
    await expect.poll(async () => (await leftBar(page, 'Input')).peak).toBeCloseTo(0.5, 2);
    expect((await leftBar(page, 'Input')).hold).toBeGreaterThan(0.99);
    await page.getByRole('button', { name: 'Input clip' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Input clip' }).getAttribute('class')).not.toContain('clipped');
  });

  it('draws nothing and asks for no frame while the readings leave the picture as it is, and stops watching while hidden', async () => {
    h = await openPage();
    const { page, engine } = h;
    await ready(h);
    const levels = [-30, -30, -36, -36];
    engine.frame({ 'meter:input': levels, 'meter:output': levels });
    const drawn = async () => (await leftBar(page, 'Input')).peak;
    await expect.poll(drawn).toBeCloseTo(0.5, 4);
    // Count what the page does from here: frames asked for, and changes to the meters'
    // elements and drawings on their canvases.
    await page.evaluate(() => {
      const w = window as unknown as { frames: number; changes: number };
      w.frames = 0;
      w.changes = 0;
      const ask = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => {
        w.frames += 1;
        return ask(callback);
      };
      const meters = document.querySelector('header .meters')!;
      const fill = CanvasRenderingContext2D.prototype.fillRect;
      CanvasRenderingContext2D.prototype.fillRect = function (...args) {
        if (meters.contains(this.canvas)) w.changes += 1;
        return fill.apply(this, args);
      };
      new MutationObserver((records) => (w.changes += records.length)).observe(document.querySelector('header .meters')!, {
        subtree: true,
        attributes: true,
        childList: true,
        characterData: true,
      });
    });
    const counts = () => page.evaluate(() => [(window as unknown as { frames: number }).frames, (window as unknown as { changes: number }).changes]);
    // Silence: the same levels again and again.
    for (let i = 0; i < 20; ++i) engine.frame({ 'meter:input': levels, 'meter:output': levels });
    expect(await counts()).toEqual([0, 0]);
    // Levels that move less than a pixel of the bars (0.2 px) change no element.
    for (let i = 0; i < 20; ++i) engine.frame({ 'meter:input': [i % 2 ? -30.1 : -30, -30, -36, -36], 'meter:output': levels });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect((await counts())[1]).toBe(0);
    // A move of several pixels is drawn.
    engine.frame({ 'meter:input': [-20, -30, -36, -36], 'meter:output': levels });
    await expect.poll(drawn).toBeCloseTo(80 / 120, 4);
    expect((await counts())[1]).toBeGreaterThan(0);
    // Hidden, the page watches nothing, and the frames that still come ask for nothing.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await until(() => engine.requests.some((r) => r.name === 'telemetry.watch' && ((r.argument as { topics?: string[] }).topics ?? []).length === 0), 'the hidden page to stop watching');
    engine.frame({});
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const hidden = await counts();
    for (let i = 0; i < 20; ++i) engine.frame({});
    expect(await counts()).toEqual(hidden);
  });

  it('shows no Input meter for a host without an audio input', async () => {
    h = await openPage({ capabilities: { audioInput: false } });
    await ready(h);
    await h.page.getByRole('group', { name: 'Output', exact: true }).waitFor();
    expect(await h.page.getByRole('group', { name: 'Input', exact: true }).count()).toBe(0);
  });

  it('watches the tuner while it is open and plays a drone', async () => {
    h = await openPage();
    const { page, engine } = h;
    await ready(h);
    await panel(h, 'Tuner');
    await until(() => engine.topics.includes('tuner:track-1'), 'the tuner topic');
    engine.frame({ 'tuner:track-1': [110.5, 0.9] });
    await page.locator('.tuner .note').getByText('A2').waitFor();
    await page.getByText('+8 ct').waitFor();
    await page.getByLabel('Mute while tuning').check();
    await until(() => engine.topics.includes('tuner:track-1:muted'), 'the muted tuner topic');
    await page.getByLabel('Drone note').selectOption({ label: 'E2' });
    await page.getByRole('button', { name: 'Play drone' }).click();
    await page.getByRole('button', { name: 'Stop drone' }).waitFor();
    expect(engine.requests.find((r) => r.name === 'tuner.drone')!.argument).toEqual({ notes: [40], reference: 440 });
    await panel(h, 'Presets');
    await until(() => !engine.topics.some((t) => t.startsWith('tuner:')), 'the tuner to be unwatched');
  });

  it('lists and imports files for an asset slot', async () => {
    h = await openPage();
    const { page, engine } = h;
    await addModule(page, 'cab', 'core.cab.cabinet');
    const chooser = page.getByLabel('Cab A file');
    await chooser.focus();
    await until(() => engine.names().includes('assets.list'), 'assets.list');
    expect(engine.requests.find((r) => r.name === 'assets.list')!.argument).toEqual({ kinds: ['ir', 'cab'] });
    await chooser.selectOption('irs/Room.wav');
    await expect.poll(() => page.locator('button.undo').textContent()).toBe('Undo Load Cab A');
    await page.getByRole('group', { name: 'Cab A' }).locator('input[type=file]').setInputFiles({ name: 'Hall.wav', mimeType: 'audio/wav', buffer: Buffer.from('RIFF') });
    await until(() => engine.names().includes('assets.import'), 'assets.import');
    expect(engine.requests.find((r) => r.name === 'assets.import')!.argument).toEqual({ kind: 'ir', name: 'Hall.wav', data: 'UklGRg==' });
    await expect.poll(() => page.locator('button.undo').textContent()).toBe('Undo Load Hall.wav');
    const nodes = (engine.document.root.tracks as { rig: { nodes: { assets?: Record<string, string> }[] } }[])[0]!.rig.nodes;
    expect(nodes[0]!.assets).toEqual({ a: 'irs/Hall.wav' });
  });

  it('offers to restore a session after a crash', async () => {
    h = await openPage({ prepare: (e) => (e.recovery = { savedAt: 1700000000, name: 'Gig' }) });
    const { page, engine } = h;
    await page.getByText('Restore “Gig”?', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Restore' }).click();
    await until(() => engine.names().includes('recovery.restore'), 'recovery.restore');
    await expect.poll(() => page.getByText('Restore “Gig”?', { exact: false }).count()).toBe(0);
  });

  it('makes the diagnostics report with the page’s own section, and shows the notices', async () => {
    h = await openPage();
    const { page, engine } = h;
    await ready(h);
    await panel(h, 'Diagnostics');
    await page.getByRole('button', { name: 'Make report' }).click();
    await expect.poll(() => page.getByLabel('Diagnostics report').inputValue()).toContain('Korvel diagnostics');
    const sections = (engine.requests.find((r) => r.name === 'diagnostics.report')!.argument as { sections: { ui: Record<string, unknown> } }).sections;
    expect(Object.keys(sections)).toEqual(['ui']);
    expect(sections.ui).toHaveProperty('userAgent');
    await panel(h, 'About');
    await page.getByText('Korvel 1.0.0 — Standalone (standalone)').waitFor();
    await page.getByRole('button', { name: 'Notices' }).click();
    await page.getByLabel('Notices').getByText('Notices of the libraries', { exact: false }).waitFor();
  });

  it('offers no notices when the host does not', async () => {
    h = await openPage({ capabilities: { licences: false } });
    await ready(h);
    await panel(h, 'About');
    await h.page.getByText('Korvel 1.0.0', { exact: false }).waitFor();
    expect(await h.page.getByRole('button', { name: 'Notices' }).count()).toBe(0);
  });
});
