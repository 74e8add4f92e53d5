import { describe, expect, it } from 'vitest';
import { FakeEngine, fakeFeedItem, fakePack, fakePackFile } from '@korvel/bridge/testing';
import type { ModulePresetEntry } from '@korvel/bridge';
import { bytesOf, feedMark, folderOf, modulePresetsOf } from '../../src/lib/library.ts';

const entry = (path: string, name: string, module: string): ModulePresetEntry => ({
  path,
  source: 'user',
  modified: 0,
  preset: { name, module, moduleVersion: 1, params: {}, assets: {}, description: '' },
});

describe('the library panels', () => {
  it('list the module presets of one module by folder and name', () => {
    const entries = [
      entry('modules/core.drive/Live/Hot.kvmodule', 'Hot', 'core.drive'),
      entry('modules/core.drive/Warm.kvmodule', 'Warm', 'core.drive'),
      entry('modules/core.drive/Bite.kvmodule', 'Bite', 'core.drive'),
      entry('modules/core.delay/Slap.kvmodule', 'Slap', 'core.delay'),
    ];
    expect(modulePresetsOf(entries, 'core.drive').map((e) => e.preset.name)).toEqual(['Bite', 'Warm', 'Hot']);
    expect(folderOf('modules/core.drive/Live/Sets/Hot.kvmodule')).toBe('Live/Sets');
    expect(folderOf('modules/core.drive/Warm.kvmodule')).toBe('');
    // The engine's library paths: the module id is no folder the user made.
    expect(folderOf('presets/modules/core.gear.spool/Slapback.kvmodule')).toBe('');
    expect(folderOf('presets/modules/core.amp.neural/Crunch/Edge.kvmodule')).toBe('Crunch');
  });

  it('decode an exported file for its download', () => {
    expect([...bytesOf('AAEC/w==')]).toEqual([0, 1, 2, 255]);
  });

  it.each([
    [null, false, null],
    ['1.0', false, 'installed'],
    ['1.0', true, 'update'],
  ] as const)('mark a feed item installed as %j with update %j', (installed, update, mark) => {
    expect(feedMark(fakeFeedItem('x', 'preset', 'X', { installed, update }))).toBe(mark);
  });
});

describe('the fake library', () => {
  const connected = () => {
    const e = new FakeEngine();
    e.handle('engine.connect', { protocolVersion: 36 });
    return e;
  };

  it.each([
    ['modulePreset.save', { node: 'n1', track: -1 }, "'modulePreset.save' needs a 'node' and a 'name', or a 'file'"],
    ['modulePreset.open', { path: 'p' }, "'modulePreset.open' needs a 'path' and a 'node'"],
    ['modulePreset.move', { path: 'p', name: 5 }, "'modulePreset.move' needs a new 'name' or 'folder'"],
    ['preset.export', {}, "'preset.export' needs a 'kind'"],
    ['preset.export', { kind: 'song' }, "a file to export is a 'rig', a 'session' or a 'module'"],
    ['preset.export', { kind: 'module' }, "a module preset to export needs a 'path', or a 'node' and a 'name'"],
    ['bundle.export', {}, "'preset.make' needs a 'kind'"],
    ['bundle.import', { name: 'x.kvbundle', data: 'abc' }, "'data' is not base64"],
    ['pack.install', { name: 'pack.zip.txt', data: '' }, "'pack.zip.txt' is not a pack file (.kvpack or .zip)"],
    ['feed.setUrl', { url: 5 }, "'feed.setUrl' needs a 'url'"],
    ['feed.install', null, "'feed.install' needs an 'id'"],
    ['feed.refresh', null, 'no feed is chosen: set its address first'],
  ])('%s with %j fails with its text', (name, argument, error) => {
    expect(connected().handle(name, argument)).toEqual({ ok: false, error });
  });

  it('numbers a second export kept in the library and keeps nothing without a true "save"', () => {
    const e = connected();
    const first = e.handle('preset.export', { kind: 'session', meta: { name: 'A/B' }, save: true });
    const second = e.handle('preset.export', { kind: 'session', meta: { name: 'A/B' }, save: true });
    const third = e.handle('preset.export', { kind: 'session', meta: { name: 'A/B' }, save: 'yes' });
    expect([first, second, third].map((r) => (r.ok ? (r.value as { name: string; file: string }) : null))).toEqual([
      { name: 'A-B.kvpreset', file: '/home/player/Korvel/Exports/A-B.kvpreset', data: expect.any(String), size: expect.any(Number) },
      { name: 'A-B.kvpreset', file: '/home/player/Korvel/Exports/A-B (2).kvpreset', data: expect.any(String), size: expect.any(Number) },
      { name: 'A-B.kvpreset', file: '', data: expect.any(String), size: expect.any(Number) },
    ]);
  });

  it('installs native code only with a true "allowNative"', () => {
    const e = connected();
    const data = fakePackFile(fakePack('com.x.native', 'Native', ['x.amp'], { native: true }));
    for (const allowNative of [undefined, 'true', 1]) expect(e.handle('pack.install', { name: 'My Pack.KVPACK', data, allowNative })).toMatchObject({ ok: false, code: 'native-code' });
    expect(e.library.packs).toEqual([]);
    expect(e.handle('pack.install', { name: 'My Pack.KVPACK', data, allowNative: true })).toMatchObject({ ok: true, value: { id: 'com.x.native', modules: ['x.amp'] } });
  });
});
