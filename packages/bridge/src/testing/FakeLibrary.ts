// The library requests as the fake engine plays them: module presets, exported files and
// bundles, content packs and the content feed, with the engine's argument checks and texts.
// Files the engine would write are kept as names in `written`.

import type { ExportedBundle, ExportedFile, FeedItem, FeedState, ModulePresetEntry, PackEntry } from '../library.ts';
import type { JsonObject } from '../protocol.ts';
import type { Reply } from './FakeEngine.ts';

const ok = (value: unknown = {}): Reply => ({ ok: true, value });
const fail = (error: string): Reply => ({ ok: false, error });
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const textOf = (a: unknown, key: string): string | undefined => (isObject(a) && typeof a[key] === 'string' ? a[key] : undefined);

function base64(text: string): string {
  return Buffer.from(text, 'utf8').toString('base64');
}

/** The file name the libraries make of a display name. */
export function fakeFileName(name: string): string {
  const base = name.replace(/[/:\\]/g, '-').trim();
  return base === '' ? 'Untitled' : base;
}

export function fakePack(id: string, name: string, modules: string[] = [], change: Partial<PackEntry> = {}): PackEntry {
  return { id, name, version: '1.0.0', author: 'Korvel', license: 'CC-BY-4.0', description: '', native: false, modules, problems: [], ...change };
}

export function fakeFeedItem(id: string, kind: FeedItem['kind'], name: string, change: Partial<FeedItem> = {}): FeedItem {
  return { id, kind, name, version: '1.0', author: 'Someone', license: 'CC-BY-4.0', description: '', category: '', genres: [], tags: [], modules: [], size: 2048, sha256: 'a'.repeat(64), url: `https://feed.korvel.example/${id}`, installed: null, update: false, ...change };
}

/** A pack file the fake installer reads: its bytes are the JSON of the pack it installs. */
export function fakePackFile(pack: PackEntry): string {
  return base64(JSON.stringify(pack));
}

export class FakeLibrary {
  modulePresets: ModulePresetEntry[] = [];
  packs: PackEntry[] = [];
  packProblems: string[] = [];
  feed: FeedState = { url: '', fetchedAt: null, error: null, feed: null };
  /** The index the next refresh finds at the feed's address. */
  feedItems: FeedItem[] = [];
  /** Files written into the user library's Exports and Bundles. */
  readonly written: string[] = [];
  /** Files the next bundle leaves out. */
  bundleLeft: { path: string; why: string }[] = [];

  constructor(
    private readonly emit: (event: string, payload: unknown) => void,
    private readonly nodeModule: (track: number, node: string) => string | null,
    private readonly session: () => JsonObject,
  ) {}

  handle(name: string, argument: unknown): Reply | undefined {
    const quoted = `'${name}'`;
    switch (name) {
      case 'modulePreset.list':
        return ok({ presets: this.modulePresets });
      case 'modulePreset.save':
        return this.saveModulePreset(quoted, argument);
      case 'modulePreset.open': {
        const path = textOf(argument, 'path');
        const node = textOf(argument, 'node');
        if (path === undefined || node === undefined) return fail(`${quoted} needs a 'path' and a 'node'`);
        const track = this.track(argument);
        if (track === null) return fail("'track' must be a whole number");
        const entry = this.modulePresets.find((e) => e.path === path);
        if (!entry) return fail(`there is no module preset '${path}'`);
        if (this.nodeModule(track, node) !== entry.preset.module) return fail(`'${entry.preset.name}' is a preset of another module`);
        return ok({ notes: [] });
      }
      case 'modulePreset.remove': {
        const path = textOf(argument, 'path');
        if (path === undefined) return fail(`${quoted} needs a 'path'`);
        this.modulePresets = this.modulePresets.filter((e) => e.path !== path);
        this.emit('modulePresets.changed', {});
        return ok({});
      }
      case 'modulePreset.move':
        return this.moveModulePreset(quoted, argument);
      case 'preset.preload':
        return ok({});
      case 'preset.export':
        return this.exportPreset(quoted, argument);
      case 'bundle.export':
        return this.exportBundle(argument);
      case 'bundle.import': {
        const fileName = textOf(argument, 'name');
        const data = textOf(argument, 'data');
        if (fileName === undefined || data === undefined) return fail(`${quoted} needs 'name' and 'data'`);
        if (this.track(argument) === null) return fail("'track' must be a whole number");
        if (data.length % 4 !== 0 || !/^[A-Za-z0-9+/]*=*$/.test(data)) return fail("'data' is not base64");
        const presetName = fileName.replace(/\.kvbundle$/i, '');
        return ok({ path: `presets/Imported/${fakeFileName(presetName)}.kvpreset`, name: presetName, assets: [], notes: [] });
      }
      case 'pack.list':
        return ok({ packs: this.packs, problems: this.packProblems });
      case 'pack.install':
        return this.installPack(argument);
      case 'feed.get':
        return ok(this.feed);
      case 'feed.setUrl': {
        const url = textOf(argument, 'url');
        if (url === undefined) return fail("'feed.setUrl' needs a 'url'");
        if (url !== '' && !url.startsWith('https://')) return fail(`'${url}' does not start with https://: feeds are fetched over HTTPS only`);
        this.feed = { url, fetchedAt: null, error: null, feed: null };
        return ok(this.feed);
      }
      case 'feed.refresh':
        if (this.feed.url === '') return fail('no feed is chosen: set its address first');
        this.feed = { ...this.feed, fetchedAt: 1_800_000_000, error: null, feed: { name: 'Korvel community', description: '', updated: '2026-12-01', items: this.feedItems, problems: [] } };
        return ok(this.feed);
      default:
        if (name.startsWith('feed.')) return this.installFeedItem(name, argument);
        return undefined;
    }
  }

  private track(argument: unknown): number | null {
    const track = isObject(argument) ? argument.track : undefined;
    if (track === undefined) return 0;
    return typeof track === 'number' && Number.isInteger(track) && track >= 0 ? track : null;
  }

  private saveModulePreset(quoted: string, argument: unknown): Reply {
    const needs = `${quoted} needs a 'node' and a 'name', or a 'file'`;
    if (!isObject(argument)) return fail(needs);
    let entry: ModulePresetEntry;
    if ('file' in argument) {
      const file = argument.file;
      if (!isObject(file) || typeof file.name !== 'string' || typeof file.module !== 'string') return fail('not a module preset: it has no module');
      entry = this.entry(file.module, file.name, file as unknown as ModulePresetEntry['preset']);
    } else {
      const node = textOf(argument, 'node');
      const presetName = textOf(argument, 'name');
      if (node === undefined || presetName === undefined) return fail(needs);
      const track = this.track(argument);
      if (track === null) return fail("'track' must be a whole number");
      const module = this.nodeModule(track, node);
      if (module === null) return fail(`there is no node '${node}' on track ${track}`);
      const replace = textOf(argument, 'replace');
      entry = this.entry(module, presetName, undefined, textOf(argument, 'description') ?? '', replace || undefined);
    }
    this.modulePresets = [...this.modulePresets.filter((e) => e.path !== entry.path), entry];
    this.emit('modulePresets.changed', {});
    return ok({ path: entry.path });
  }

  private entry(module: string, name: string, preset?: ModulePresetEntry['preset'], description = '', path?: string): ModulePresetEntry {
    const folder = `modules/${module}`;
    let candidate = path ?? `${folder}/${fakeFileName(name)}.kvmodule`;
    for (let n = 2; !path && this.modulePresets.some((e) => e.path === candidate); n++) candidate = `${folder}/${fakeFileName(name)} (${n}).kvmodule`;
    return { path: candidate, source: 'user', modified: 1_800_000_000, preset: preset ?? { format: 1, name, module, moduleVersion: 1, params: {}, assets: {}, description } };
  }

  private moveModulePreset(quoted: string, argument: unknown): Reply {
    const path = textOf(argument, 'path');
    if (path === undefined) return fail(`${quoted} needs a 'path'`);
    const newName = textOf(argument, 'name');
    const folder = textOf(argument, 'folder');
    if (newName === undefined && folder === undefined) return fail(`${quoted} needs a new 'name' or 'folder'`);
    const entry = this.modulePresets.find((e) => e.path === path);
    if (!entry) return fail(`there is no module preset '${path}'`);
    if (entry.source !== 'user') return fail('only your own module presets can be moved');
    const parts = path.split('/');
    const file = newName !== undefined ? `${fakeFileName(newName)}.kvmodule` : parts.at(-1)!;
    const base = `modules/${entry.preset.module}`;
    const to = folder !== undefined && folder !== '' ? `${base}/${folder}/${file}` : folder === '' ? `${base}/${file}` : [...parts.slice(0, -1), file].join('/');
    const moved = { ...entry, path: to, preset: { ...entry.preset, name: newName ?? entry.preset.name } };
    this.modulePresets = this.modulePresets.map((e) => (e.path === path ? moved : e));
    this.emit('modulePresets.changed', {});
    return ok({ path: to });
  }

  private writeExport(folder: string, base: string, ending: string): string {
    let candidate = `/home/player/Korvel/${folder}/${base}${ending}`;
    for (let n = 2; this.written.includes(candidate); n++) candidate = `/home/player/Korvel/${folder}/${base} (${n})${ending}`;
    this.written.push(candidate);
    return candidate;
  }

  private exportPreset(quoted: string, argument: unknown): Reply {
    const kind = textOf(argument, 'kind');
    if (kind === undefined) return fail(`${quoted} needs a 'kind'`);
    if (kind !== 'rig' && kind !== 'session' && kind !== 'module') return fail("a file to export is a 'rig', a 'session' or a 'module'");
    const a = argument as Record<string, unknown>;
    let base: string;
    let ending: string;
    let contents: string;
    if (kind === 'module') {
      const path = textOf(a, 'path');
      let preset: ModulePresetEntry['preset'];
      if (path !== undefined) {
        const entry = this.modulePresets.find((e) => e.path === path);
        if (!entry) return fail(`there is no module preset '${path}'`);
        preset = entry.preset;
      } else {
        const node = textOf(a, 'node');
        const presetName = textOf(a, 'name');
        if (node === undefined || presetName === undefined) return fail("a module preset to export needs a 'path', or a 'node' and a 'name'");
        const track = this.track(a);
        if (track === null) return fail("'track' must be a whole number");
        const module = this.nodeModule(track, node);
        if (module === null) return fail(`there is no node '${node}' on track ${track}`);
        preset = this.entry(module, presetName).preset;
      }
      base = fakeFileName(preset.name);
      ending = '.kvmodule';
      contents = JSON.stringify(preset, null, 2);
    } else {
      const meta = isObject(a.meta) ? a.meta : {};
      base = fakeFileName(typeof meta.name === 'string' ? meta.name : '');
      ending = '.kvpreset';
      contents = JSON.stringify({ format: 1, kind, meta, session: this.session() }, null, 2);
    }
    const file = a.save === true ? this.writeExport('Exports', base, ending) : '';
    const exported: ExportedFile = { name: base + ending, data: base64(contents), size: Buffer.byteLength(contents), file };
    return ok(exported);
  }

  private exportBundle(argument: unknown): Reply {
    const kind = textOf(argument, 'kind');
    if (kind === undefined) return fail("'preset.make' needs a 'kind'");
    const a = argument as Record<string, unknown>;
    const meta = isObject(a.meta) ? a.meta : {};
    const base = fakeFileName(typeof meta.name === 'string' ? meta.name : '');
    const contents = `PK fake bundle of ${base}`;
    const file = a.save === true ? this.writeExport('Bundles', base, '.kvbundle') : '';
    const bundle: ExportedBundle = { name: `${base}.kvbundle`, data: base64(contents), size: contents.length, assets: [], left: this.bundleLeft, file };
    return ok(bundle);
  }

  private installPack(argument: unknown): Reply {
    const fileName = textOf(argument, 'name');
    const data = textOf(argument, 'data');
    if (fileName === undefined || data === undefined) return fail("'pack.install' needs 'name' and 'data'");
    const dot = fileName.lastIndexOf('.');
    const extension = dot > 0 ? fileName.slice(dot).toLowerCase() : '';
    if (extension !== '.kvpack' && extension !== '.zip') return fail(`'${fileName}' is not a pack file (.kvpack or .zip)`);
    let pack: PackEntry;
    try {
      pack = JSON.parse(Buffer.from(data, 'base64').toString('utf8')) as PackEntry;
    } catch {
      return fail(`'${fileName}' is not a pack: there is no pack.json in it`);
    }
    if (pack.native && (argument as Record<string, unknown>).allowNative !== true)
      return { ok: false, error: `the pack '${pack.name}' holds native code, which runs with your rights: it was not installed`, code: 'native-code' };
    this.packs = [...this.packs.filter((p) => p.id !== pack.id), { ...pack, problems: [] }];
    this.emit('packs.changed', {});
    return ok({ id: pack.id, name: pack.name, version: pack.version, native: pack.native, modules: pack.modules });
  }

  private installFeedItem(name: string, argument: unknown): Reply {
    const id = textOf(argument, 'id');
    if (id === undefined) return fail(`'${name}' needs an 'id'`);
    const items = this.feed.feed?.items ?? [];
    const item = items.find((i) => i.id === id);
    if (!item) return fail(`the feed lists no item '${id}'`);
    const path = item.kind === 'preset' ? `presets/Community/${fakeFileName(item.name)}.kvpreset` : '';
    const installed = { ...item, installed: item.version, update: false };
    this.feed = { ...this.feed, feed: { ...this.feed.feed!, items: items.map((i) => (i.id === id ? installed : i)) } };
    if (item.kind === 'pack') {
      this.packs = [...this.packs.filter((p) => p.id !== item.id), fakePack(item.id, item.name, item.modules, { version: item.version })];
      this.emit('packs.changed', {});
    } else this.emit('presets.changed', {});
    return ok({ id, kind: item.kind, version: item.version, path, modules: item.kind === 'pack' ? item.modules : [] });
  }
}
