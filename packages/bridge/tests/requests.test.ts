// The page calls only requests that some owner binds, and listens only to events that
// are sent: both lists come from the engine's, the host's and the app's own tables.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { boundRequests } from '../src/generated/requests.ts';
import { emittedEvents, protocolVersion } from '../src/protocol.ts';

const packages = fileURLToPath(new URL('../..', import.meta.url)).replace(/\/$/, '');
const pageSources = [join(packages, 'app', 'src'), join(packages, 'bridge', 'src')];

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((entry) => {
    const path = join(folder, entry);
    if (statSync(path).isDirectory()) return entry === 'generated' || entry === 'testing' ? [] : sourceFiles(path);
    return /\.(ts|svelte)$/.test(entry) ? [path] : [];
  });
}

/** Each call whose first argument is a literal dotted name: the function called and the name. */
function dottedCalls(text: string): { callee: string; name: string }[] {
  const call = /\b([A-Za-z_$][\w$]*)\s*(?:<(?:[^<>()]|<[^<>]*>)*>)?\(\s*'([a-z][A-Za-z]*\.[a-z][A-Za-z]*)'/g;
  return [...text.matchAll(call)].map((m) => ({ callee: m[1]!, name: m[2]! }));
}

describe('the lists the build writes', () => {
  it('bind each request once and carry the version', () => {
    const names = boundRequests.map((r) => r.name);
    expect(new Set(names).size).toBe(names.length);
    expect(names).toEqual(expect.arrayContaining(['engine.connect', 'session.dispatch', 'audio.get', 'match.get']));
    expect(boundRequests.find((r) => r.name === 'recorder.get')?.owner).toBe('the recorder');
    expect(boundRequests.find((r) => r.name === 'app.licences')?.owner).toBe('the session');
    expect(emittedEvents).toContain('session.patch');
    expect(protocolVersion).toBe(36);
  });
});

describe('finding the names the page calls', () => {
  it.each([
    ["store.ask<{ notes: string[] }>('preset.open', { path })", [{ callee: 'ask', name: 'preset.open' }]],
    ["this.client.request<Map<string, number>>('recovery.get')", [{ callee: 'request', name: 'recovery.get' }]],
    ["call(\n  'setlist.step', { by: 1 })", [{ callee: 'call', name: 'setlist.step' }]],
    ["client.on('presets.changed', () => {})", [{ callee: 'on', name: 'presets.changed' }]],
    ["import x from './lib/store.svelte.ts'", []],
    ["label('Save as…')", []],
  ])('%s', (text, found) => {
    expect(dottedCalls(text)).toEqual(found);
  });
});

describe('the page', () => {
  const calls = pageSources.flatMap(sourceFiles).flatMap((file) =>
    dottedCalls(readFileSync(file, 'utf8')).map((c) => ({ ...c, file: file.slice(packages.length + 1) })),
  );
  const bound = new Set<string>(boundRequests.map((r) => r.name));
  const sent = new Set<string>(emittedEvents);

  it('makes requests', () => {
    expect(calls.filter((c) => c.callee !== 'on').length).toBeGreaterThan(20);
  });

  it('calls no name that nobody binds', () => {
    const unbound = calls.filter((c) => c.callee !== 'on' && !bound.has(c.name));
    expect(unbound).toEqual([]);
  });

  // Every capability the engine, the host and the app serve has its place on the page: a
  // name served and never named by the page fails here, unless it is listed below with why
  // the page has no use for it.
  const unneeded: Record<string, string> = {
    'preset.make': 'the page saves with preset.save and exports files with preset.export; a preset held only in the page has no use',
    'recorder.capture': 'it keeps what catcher.keep keeps, with no length; the page keeps the riff with catcher.keep',
  };
  const named = new Set<string>(
    pageSources.flatMap(sourceFiles).flatMap((file) =>
      [...readFileSync(file, 'utf8').matchAll(/['"`]([a-z][A-Za-z]*\.[a-z][A-Za-z]*)['"`]/g)].map((m) => m[1]!),
    ),
  );

  it('names every request the engine, the host and the app serve', () => {
    const unused = [...bound].filter((name) => !named.has(name) && !(name in unneeded));
    expect(unused).toEqual([]);
  });

  it('listens to every event the engine, the host and the app send', () => {
    const unheard = [...sent].filter((name) => !named.has(name) && !(name in unneeded));
    expect(unheard).toEqual([]);
  });

  it('lists as unneeded only names that are served and not used', () => {
    for (const name of Object.keys(unneeded)) {
      expect(bound.has(name) || sent.has(name)).toBe(true);
      expect(named.has(name)).toBe(false);
    }
  });

  it('listens to no event that nobody sends', () => {
    const unsent = calls.filter((c) => c.callee === 'on' && !sent.has(c.name));
    expect(unsent).toEqual([]);
  });
});
