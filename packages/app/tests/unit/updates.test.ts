import { describe, expect, it } from 'vitest';
import { FakeEngine, fakeUpdateState } from '@korvel/bridge/testing';
import { busyText, checkedText, feedHost, installStep, sizeText } from '../../src/lib/updates.ts';

describe('the update panel', () => {
  it.each([
    ['https://updates.korvel.example/appcast.xml', 'updates.korvel.example'],
    ['https://user@host.example:8443/feed', 'host.example'],
    ['', ''],
  ])('shows only the host of %j', (url, host) => expect(feedHost(url)).toBe(host));

  it.each([
    [999, '999 bytes'],
    [2048, '2 KB'],
    [31_457_280, '30.0 MB'],
  ])('sizes %i', (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it('names the work in progress and the last check', () => {
    expect(busyText('checking')).toBe('Looking for updates…');
    expect(busyText('downloading')).toBe('Downloading the update…');
    expect(checkedText(null)).toBe('Never looked for updates.');
    expect(checkedText(1000, 1000_000 + 5 * 60_000)).toBe('Last looked 5 min ago.');
  });

  it.each([
    [null, false, null],
    ['replace', false, 'install'],
    ['replace', true, 'queued'],
    ['manual', false, 'show'],
  ] as const)('offers a %s download as %s', (kind, installOnQuit, step) => {
    const staged = kind ? { version: '1.1.0', kind, file: '/tmp/Korvel-1.1.0.zip' } : null;
    expect(installStep({ ...fakeUpdateState(), staged, installOnQuit })).toBe(step);
  });
});

describe('the fake host updates', () => {
  const engine = (updater: boolean) => new FakeEngine({ capabilities: { updater } });

  it('answers the update requests only when it offers them', () => {
    expect(engine(false).handle('update.get', null)).toEqual({ ok: false, error: "not connected: send 'engine.connect' first" });
    expect(engine(true).handle('update.get', null).ok).toBe(true);
    expect(engine(true).handle('update.later', null)).toEqual({ ok: false, error: "unknown request 'update.later'" });
  });

  it.each([
    [null, "'update.set' needs a 'channel' or 'autoCheck'"],
    [{}, "'update.set' needs a 'channel' or 'autoCheck'"],
    [{ channel: 'nightly' }, "the channel is 'stable' or 'beta'"],
    [{ autoCheck: 'yes' }, "'autoCheck' is true or false"],
  ])('refuses the settings %j', (argument, error) => {
    const e = engine(true);
    expect(e.handle('update.set', argument)).toEqual({ ok: false, error });
    expect(e.updates.state.asked).toBe(false);
  });

  it('checks once at a time, then installs on quit or shows a by-hand file', () => {
    const e = engine(true);
    expect(e.handle('update.install', null)).toEqual({ ok: false, error: 'there is no update downloaded to install' });
    e.handle('update.check', null);
    e.handle('update.check', null);
    expect(e.events.filter((x) => x.event === 'update.changed')).toHaveLength(1);
    e.updates.finishCheck({ staged: { version: '1.1.0', kind: 'replace', file: '/tmp/u.zip' } });
    expect(e.handle('update.install', null)).toMatchObject({ ok: true, value: { installOnQuit: true } });
    e.updates.change({ staged: { version: '1.1.0', kind: 'manual', file: '/tmp/u.zip' }, installOnQuit: false });
    expect(e.handle('update.install', null)).toMatchObject({ ok: true, value: { installOnQuit: false } });
    expect(e.updates.revealed).toEqual(['/tmp/u.zip']);
    e.updates.change({ url: '' });
    expect(e.handle('update.check', null)).toEqual({ ok: false, error: 'this build has no address to look for updates at' });
  });
});
