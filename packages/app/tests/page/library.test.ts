import { afterAll, afterEach, describe, expect, it } from 'vitest';
import type { ModulePresetEntry } from '@korvel/bridge';
import { fakeFeedItem, fakePack, fakePackFile } from '@korvel/bridge/testing';
import { addModule, canRun, closeBrowser, openPage, until, type Harness } from './harness.ts';

const drivePreset = (path: string, name: string, source: ModulePresetEntry['source'] = 'user'): ModulePresetEntry => ({
  path,
  source,
  modified: 0,
  preset: { format: 1, name, module: 'core.gear.honey', moduleVersion: 1, params: { drive: 8 }, assets: {}, description: '' },
});

describe.skipIf(!canRun)('the library panels', () => {
  let h: Harness | undefined;
  afterEach(async () => {
    await h?.close();
    h = undefined;
  });
  afterAll(closeBrowser);

  const ready = async (h: Harness) => h.page.getByText('Undo', { exact: true }).waitFor();
  const show = async (h: Harness, name: string) => {
    await h.page.locator('aside nav').getByRole('button', { name, exact: true }).click();
    return h.page.getByRole('region', { name, exact: true });
  };
  const lastArgument = (h: Harness, name: string) => h.engine.requests.filter((r) => r.name === name).at(-1)?.argument;

  it('save, open, rename, move, export and remove module presets on a node', async () => {
    h = await openPage({ prepare: (e) => (e.library.modulePresets = [drivePreset('modules/core.gear.honey/Factory Hot.kvmodule', 'Factory Hot', 'factory')]) });
    const { page, engine } = h;
    await ready(h);
    await addModule(page, 'drive', 'core.gear.honey');
    await page.getByRole('button', { name: 'Presets of Honey' }).click();
    const presets = page.getByRole('group', { name: 'Module presets of Honey' });
    await presets.getByRole('button', { name: 'Factory Hot', exact: true }).click();
    await until(() => engine.names().includes('modulePreset.open'), 'the open');
    const nodeId = (engine.document.root as { tracks: { rig: { nodes: { id: string }[] } }[] }).tracks[0]!.rig.nodes[0]!.id;
    expect(lastArgument(h, 'modulePreset.open')).toEqual({ path: 'modules/core.gear.honey/Factory Hot.kvmodule', node: nodeId, track: 0 });
    expect(await presets.getByRole('button', { name: 'Remove Factory Hot' }).count()).toBe(0);

    await presets.getByLabel('New module preset name').fill('Edge');
    await presets.getByRole('button', { name: 'Save', exact: true }).click();
    await presets.getByRole('button', { name: 'Edge', exact: true }).waitFor();
    await page.getByText('Saved Edge').waitFor();
    expect(lastArgument(h, 'modulePreset.save')).toEqual({ node: nodeId, track: 0, name: 'Edge' });
    await presets.getByRole('button', { name: 'Save over Edge' }).click();
    await until(() => (lastArgument(h!, 'modulePreset.save') as { replace?: string }).replace === 'modules/core.gear.honey/Edge.kvmodule', 'the save over');

    await presets.getByRole('button', { name: 'Rename or move Edge' }).click();
    await presets.getByLabel('Module preset name', { exact: true }).fill('Crisp');
    await presets.getByLabel('Module preset folder').fill('Live');
    await presets.getByRole('button', { name: 'OK' }).click();
    await presets.getByRole('button', { name: 'Live/Crisp', exact: true }).waitFor();
    expect(lastArgument(h, 'modulePreset.move')).toEqual({ path: 'modules/core.gear.honey/Edge.kvmodule', name: 'Crisp', folder: 'Live' });

    const downloaded = page.waitForEvent('download');
    await presets.getByRole('button', { name: 'Export Crisp' }).click();
    expect((await downloaded).suggestedFilename()).toBe('Crisp.kvmodule');

    page.once('dialog', (d) => void d.accept());
    await presets.getByRole('button', { name: 'Remove Crisp' }).click();
    await expect.poll(() => presets.getByRole('button', { name: 'Live/Crisp', exact: true }).count()).toBe(0);
    expect(engine.library.modulePresets.map((e) => e.preset.name)).toEqual(['Factory Hot']);
  });

  it('export presets and bundles, keep copies and open a bundle', async () => {
    h = await openPage({ prepare: (e) => (e.library.bundleLeft = [{ path: 'irs/Gone.wav', why: 'it was not found' }]) });
    const { page, engine } = h;
    await ready(h);
    const panel = page.getByRole('region', { name: 'Preset files' });
    let downloaded = page.waitForEvent('download');
    await panel.getByRole('button', { name: 'Export preset' }).click();
    expect((await downloaded).suggestedFilename()).toBe('Untitled.kvpreset');
    expect(lastArgument(h, 'preset.export')).toEqual({ kind: 'session', track: 0, meta: { name: 'Untitled' } });
    expect(engine.library.written).toEqual([]);

    await panel.getByLabel('Keep a copy in the library').check();
    await panel.getByLabel('Export what').selectOption('rig');
    downloaded = page.waitForEvent('download');
    await panel.getByRole('button', { name: 'Export bundle' }).click();
    expect((await downloaded).suggestedFilename()).toBe('Untitled.kvbundle');
    expect(engine.library.written).toEqual(['/home/player/Korvel/Bundles/Untitled.kvbundle']);
    await page.getByText('Exported Untitled.kvbundle and kept it in /home/player/Korvel/Bundles/Untitled.kvbundle').waitFor();
    await panel.getByRole('note', { name: 'Left out of the bundle' }).getByText('irs/Gone.wav: it was not found').waitFor();

    await panel.getByLabel('Bundle file').setInputFiles({ name: 'Friend.kvbundle', mimeType: 'application/zip', buffer: Buffer.from('PK bundle') });
    await page.getByText('Opened Friend').waitFor();
    expect(lastArgument(h, 'bundle.import')).toEqual({ name: 'Friend.kvbundle', data: Buffer.from('PK bundle').toString('base64'), track: 0 });
  });

  it('list packs with their problems and install native code only when the player agrees', async () => {
    h = await openPage({
      prepare: (e) => {
        e.library.packs = [fakePack('com.x.broken', 'Broken Pack', [], { problems: ['module x.amp could not be registered'] })];
        e.library.packProblems = ["'Junk' is not a pack: there is no pack.json in it"];
      },
    });
    const { page, engine } = h;
    await ready(h);
    const panel = await show(h, 'Packs');
    await panel.getByText('module x.amp could not be registered').waitFor();
    await panel.getByRole('list', { name: 'Pack problems' }).getByText("'Junk' is not a pack").waitFor();

    const native = { name: 'Native.kvpack', mimeType: 'application/zip', buffer: Buffer.from(fakePackFile(fakePack('com.x.native', 'Native Amps', ['x.amp'], { native: true })), 'base64') };
    page.once('dialog', (d) => void d.dismiss());
    await panel.getByLabel('Pack file').setInputFiles(native);
    await until(() => engine.names().filter((n) => n === 'pack.install').length === 1, 'the first install');
    await page.waitForTimeout(200);
    expect(engine.names().filter((n) => n === 'pack.install')).toHaveLength(1);
    expect(engine.library.packs.map((p) => p.id)).toEqual(['com.x.broken']);

    page.once('dialog', (d) => void d.accept());
    await panel.getByLabel('Pack file').setInputFiles(native);
    await panel.getByRole('listitem', { name: 'Native Amps' }).getByText('native code', { exact: false }).waitFor();
    expect(lastArgument(h, 'pack.install')).toMatchObject({ name: 'Native.kvpack', allowNative: true });
    await page.getByText('Installed Native Amps 1.0.0 (1 modules)').waitFor();

    await panel.getByLabel('Pack file').setInputFiles({ name: 'pack.zip.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await page.getByText("'pack.zip.txt' is not a pack file (.kvpack or .zip)").waitFor();
  });

  it('set the feed address, refresh, install and show update marks', async () => {
    h = await openPage({
      prepare: (e) => {
        e.library.feedItems = [
          fakeFeedItem('glass', 'preset', 'Glass Clean', { description: 'A clean tone' }),
          fakeFeedItem('com.x.amps', 'pack', 'X Amps', { modules: ['x.amp'], installed: '0.9', update: true }),
          fakeFeedItem('lead', 'preset', 'Lead', { installed: '1.0' }),
        ];
      },
    });
    const { page, engine } = h;
    await ready(h);
    const panel = await show(h, 'Feed');
    await panel.getByRole('button', { name: 'Refresh' }).waitFor();
    expect(await panel.getByRole('button', { name: 'Refresh' }).isDisabled()).toBe(true);
    await panel.getByLabel('Feed address').fill('http://feed.example/index.json');
    await panel.getByRole('button', { name: 'Set' }).click();
    await page.getByText("'http://feed.example/index.json' does not start with https://: feeds are fetched over HTTPS only").waitFor();
    await panel.getByLabel('Feed address').fill('https://feed.korvel.example/index.json');
    await panel.getByRole('button', { name: 'Set' }).click();
    await panel.getByRole('button', { name: 'Refresh' }).click();
    await panel.getByRole('heading', { name: 'Korvel community' }).waitFor();

    const lead = panel.getByRole('listitem', { name: 'Lead' });
    await lead.getByText('installed').waitFor();
    expect(await lead.getByRole('button').count()).toBe(0);
    const amps = panel.getByRole('listitem', { name: 'X Amps' });
    await amps.getByText('update', { exact: true }).waitFor();
    await amps.getByRole('button', { name: 'Update' }).click();
    await amps.getByText('installed').waitFor();
    await panel.getByRole('listitem', { name: 'Glass Clean' }).getByRole('button', { name: 'Install' }).click();
    await page.getByText('Installed Glass Clean 1.0').waitFor();
    expect(engine.requests.filter((r) => r.name === 'feed.install').map((r) => r.argument)).toEqual([{ id: 'com.x.amps' }, { id: 'glass' }]);
    expect(engine.library.packs.map((p) => p.id)).toEqual(['com.x.amps']);
  });
});
