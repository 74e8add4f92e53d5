// A scripted stand-in for the engine and its host, for tests of the page. It answers the
// requests the page makes with replies shaped like the real ones, keeps a session with
// undo, sends "session.patch" for every change and records every request in order. A
// test overrides any request with `script`.

import type { RequestName } from '../requests.ts';
import { protocolVersion, type Envelope, type Intent, type JsonObject, type ModuleManifest, type PresetEntry, type SetlistEntry, type SetlistState } from '../protocol.ts';
import { fakeModules, fakeSession } from './fixtures.ts';
import { FakeDocument } from './history.ts';
import { FakeUpdates } from './FakeUpdates.ts';
import { FakeApp } from './FakeApp.ts';
import { FakeLibrary } from './FakeLibrary.ts';
import { earPlay } from './notes.ts';

export type Reply = Envelope<unknown>;
export type Handler = (argument: unknown) => Reply | undefined;

export interface FakeEngineOptions {
  modules?: ModuleManifest[];
  session?: JsonObject;
  capabilities?: Record<string, boolean>;
  presets?: PresetEntry[];
  setlists?: SetlistEntry[];
}

const ok = (value: unknown = {}): Reply => ({ ok: true, value });
const fail = (error: string): Reply => ({ ok: false, error });

function member(argument: unknown, key: string): unknown {
  return typeof argument === 'object' && argument !== null ? (argument as Record<string, unknown>)[key] : undefined;
}

export class FakeEngine {
  readonly requests: { name: string; argument: unknown }[] = [];
  readonly events: { event: string; payload: unknown }[] = [];
  readonly logLines: { level: string; message: string; category?: string }[] = [];
  readonly modules: ModuleManifest[];
  readonly document: FakeDocument;
  connected = false;
  loaded = 0;
  topics: string[] = [];
  presets: PresetEntry[];
  setlists: SetlistEntry[];
  setlist: SetlistState = { active: null };
  problems: Record<string, string[]> = {};
  recovery: { savedAt: number; name: string } | null = null;
  capabilities: Record<string, boolean>;
  readonly updates = new FakeUpdates((event, payload) => this.emit(event, payload));
  readonly app = new FakeApp((event, payload) => this.emit(event, payload));
  readonly library = new FakeLibrary(
    (event, payload) => this.emit(event, payload),
    (track, node) => this.nodeModule(track, node),
    () => this.document.root,
  );
  /** Every phrase "ear.play" accepted, in order. */
  readonly phrases: number[][] = [];
  /** Where replies and events go: the page's `receive`. */
  deliver: (message: unknown) => void = () => {};
  private readonly scripted = new Map<string, Handler>();

  constructor(options: FakeEngineOptions = {}) {
    this.modules = options.modules ?? fakeModules();
    this.presets = options.presets ?? [];
    this.setlists = options.setlists ?? [];
    this.capabilities = options.capabilities ?? { licences: true, feedback: false, exportAudio: true, toneMatch: true };
    this.document = new FakeDocument(options.session ?? fakeSession(), (patch) => {
      if (this.connected) this.emit('session.patch', patch);
    });
  }

  /** Replaces the answer to one request; a handler that returns undefined falls back. */
  script(name: RequestName, handler: Handler): void {
    this.scripted.set(name, handler);
  }

  /** What the host's `__kv_post` does with one posted text. */
  post(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (member(message, 'loaded') === true) {
      this.loaded += 1;
      return;
    }
    const id = member(message, 'id');
    const name = member(message, 'name');
    if (typeof id !== 'number' || id <= 0 || typeof name !== 'string' || name === '') return;
    const value = this.handle(name, member(message, 'argument') ?? null);
    this.deliver({ id, value });
  }

  emit(event: string, payload: unknown): void {
    this.events.push({ event, payload });
    this.deliver({ event, payload });
  }

  names(): string[] {
    return this.requests.map((r) => r.name);
  }

  handle(name: string, argument: unknown): Reply {
    this.requests.push({ name, argument });
    const scripted = this.scripted.get(name)?.(argument);
    if (scripted) return scripted;
    if (name === 'engine.connect') return this.connect(argument);
    const host = this.hostRequest(name, argument);
    if (host) return host;
    if (!this.connected) return fail("not connected: send 'engine.connect' first");
    return this.engineRequest(name, argument) ?? this.library.handle(name, argument) ?? fail(`unknown request '${name}'`);
  }

  hello(): JsonObject {
    return {
      protocolVersion,
      engineVersion: '1.0.0',
      host: 'standalone',
      format: 'Standalone',
      sampleRate: 48000,
      blockSize: 256,
      inputChannels: 2,
      maxTracks: 8,
      capabilities: this.capabilities,
    };
  }

  sessionState(): JsonObject {
    return { revision: this.document.revision, document: this.document.root, history: this.document.history() } as unknown as JsonObject;
  }

  /** A telemetry frame for the watched topics, with the values a test gives. */
  frame(values: Record<string, unknown>, changes?: Record<string, number[]>): void {
    this.emit('telemetry.frame', changes ? { values, changes } : { values });
  }

  private nodeModule(track: number, node: string): string | null {
    const tracks = (this.document.root as { tracks?: { rig?: { nodes?: { id: string; module: string }[] } }[] }).tracks ?? [];
    return tracks[track]?.rig?.nodes?.find((n) => n.id === node)?.module ?? null;
  }

  private connect(argument: unknown): Reply {
    const version = member(argument, 'protocolVersion') ?? -1;
    if (version !== protocolVersion)
      return fail(`the UI speaks protocol ${String(version)} but the engine speaks ${protocolVersion}`);
    this.connected = true;
    return ok({ hello: this.hello(), modules: this.modules, session: this.sessionState(), problems: this.problems });
  }

  private hostRequest(name: string, argument: unknown): Reply | undefined {
    switch (name) {
      case 'app.startup':
        return ok();
      case 'app.licences':
        return ok({ text: 'Korvel 1.0.0\n\nNotices of the libraries the program is built with.' });
      case 'diagnostics.report': {
        const sections = member(argument, 'sections') ?? {};
        return ok({ text: `Korvel diagnostics\nVersion 1.0.0, protocol 36\n\n[ui]\n${JSON.stringify(member(sections, 'ui') ?? '')}\n`, logFile: '/tmp/korvel.log' });
      }
      default:
        if (name !== 'app.startup' && name !== 'app.licences') {
          const app = this.app.handle(name, argument, (flag) => this.capabilities[flag] === true);
          if (app) return app;
        }
        if (name.startsWith('update.') && this.capabilities.updater) return this.updates.handle(name, argument);
        return undefined;
    }
  }

  private engineRequest(name: string, argument: unknown): Reply | undefined {
    switch (name) {
      case 'session.snapshot':
        return ok(this.sessionState());
      case 'session.dispatch':
        return this.dispatch(argument as Intent);
      case 'modules.list':
        return ok({ modules: this.modules });
      case 'telemetry.watch': {
        const topics = member(argument, 'topics') ?? [];
        if (!Array.isArray(topics)) return fail("'topics' must be a list");
        this.topics = topics.filter((t): t is string => typeof t === 'string');
        return ok({ topics: this.topics });
      }
      case 'diagnostics.log': {
        const message = member(argument, 'message');
        if (typeof message !== 'string') return fail("'diagnostics.log' needs a 'message'");
        const category = member(argument, 'category');
        this.logLines.push({ level: String(member(argument, 'level') ?? 'info'), message, ...(typeof category === 'string' ? { category } : {}) });
        return ok();
      }
      case 'preset.list':
        return ok({ presets: this.presets });
      case 'preset.open':
        return this.openPreset(argument);
      case 'preset.save':
        return this.savePreset(argument);
      case 'preset.remove': {
        const path = member(argument, 'path');
        if (typeof path !== 'string') return fail("'preset.remove' needs a 'path'");
        this.presets = this.presets.filter((p) => p.path !== path);
        this.emit('presets.changed', {});
        return ok();
      }
      case 'preset.load':
        return ok({ notes: [] });
      case 'setlist.list':
        return ok({ ...this.setlist, setlists: this.setlists });
      case 'setlist.open': {
        const entry = this.setlists.find((s) => s.path === member(argument, 'path'));
        if (!entry) return fail(`there is no setlist '${String(member(argument, 'path'))}'`);
        this.setlist = { active: { path: entry.path, step: 0, problem: null, setlist: entry.setlist } };
        return ok(this.setlist);
      }
      case 'setlist.step': {
        const active = this.setlist.active;
        if (!active) return fail('no setlist is playing');
        const to = member(argument, 'to');
        const last = active.setlist.steps.length - 1;
        const step = to === 'next' ? Math.min(active.step + 1, last) : to === 'previous' ? Math.max(active.step - 1, 0) : Number(to);
        const preset = active.setlist.steps[step]?.preset ?? '';
        const problem = this.presets.some((p) => p.path === preset) ? null : `there is no preset '${preset}'`;
        this.setlist = { active: { ...active, step, problem } };
        return ok(this.setlist);
      }
      case 'setlist.close':
        this.setlist = { active: null };
        return ok(this.setlist);
      case 'assets.list':
        return ok({ files: [{ path: 'irs/Room.wav', kind: 'ir', source: 'factory', note: 'stereo, 0.4 s', load: 0.05 }] });
      case 'assets.import':
        return ok({ path: `irs/${String(member(argument, 'name'))}`, kind: member(argument, 'kind'), notes: [] });
      case 'recovery.get':
        return ok({ recovery: this.recovery });
      case 'recovery.restore':
      case 'recovery.discard':
        this.recovery = null;
        return ok(name === 'recovery.restore' ? { notes: [] } : {});
      case 'tuner.drone':
        return ok();
      case 'midi.learn':
        return ok();
      case 'ear.play': {
        const played = earPlay(argument);
        if (typeof played === 'string') return fail(played);
        if (played.notes.length > 0) this.phrases.push(played.notes);
        return ok({ seconds: played.seconds });
      }
      default:
        return undefined;
    }
  }

  private dispatch(intent: Intent): Reply {
    const d = this.document;
    let error: string | null = null;
    switch (intent?.kind) {
      case 'commit':
        if (!Array.isArray(intent.operations)) return fail("a commit needs a list of 'operations'");
        error = d.commit(intent.label ?? '', intent.operations);
        break;
      case 'undo':
        error = d.undo();
        break;
      case 'redo':
        error = d.redo();
        break;
      case 'beginGesture':
        d.beginGesture(intent.label ?? '');
        break;
      case 'endGesture':
        d.endGesture();
        break;
      case 'cancelGesture':
        d.cancelGesture();
        break;
      default:
        return fail("an intent needs a 'kind'");
    }
    return error ? fail(error) : ok({ revision: d.revision });
  }

  private openPreset(argument: unknown): Reply {
    const path = member(argument, 'path');
    if (typeof path !== 'string') return fail("'preset.open' needs a 'path'");
    const entry = this.presets.find((p) => p.path === path);
    if (!entry) return fail(`there is no preset '${path}'`);
    this.document.commit(`Open ${entry.meta.name}`, [
      { op: 'set', path: '/ui/presetName', value: entry.meta.name },
      { op: 'set', path: '/ui/presetPath', value: path },
    ]);
    return ok({ notes: [] });
  }

  private savePreset(argument: unknown): Reply {
    const meta = (member(argument, 'meta') ?? {}) as { name?: string; category?: string };
    const replace = member(argument, 'replace');
    const folder = member(argument, 'folder');
    const name = meta.name ?? 'Untitled';
    const path =
      typeof replace === 'string' && replace !== ''
        ? replace
        : `presets/${typeof folder === 'string' && folder !== '' ? folder + '/' : ''}${name}.kvpreset`;
    this.presets = [
      ...this.presets.filter((p) => p.path !== path),
      { path, source: 'user', kind: 'session', meta: { name, category: meta.category ?? '' }, modules: [], modified: 0 },
    ];
    this.document.commit('Save preset', [
      { op: 'set', path: '/ui/presetName', value: name },
      { op: 'set', path: '/ui/presetPath', value: path },
    ]);
    this.emit('presets.changed', {});
    return ok({ path });
  }
}
