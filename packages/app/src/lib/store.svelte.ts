// The page's state: the connection, the mirrored session, the module list, live numbers
// and the library lists, with the requests that change them. Components read it and call
// its methods; it alone talks to the engine.

import {
  EngineClient,
  SessionMirror,
  Telemetry,
  type Envelope,
  type Hello,
  type History,
  type Intent,
  type ModuleManifest,
  type PageBridge,
  type PresetEntry,
  type Problems,
  type SessionPatch,
  type SessionState,
  type SetlistEntry,
  type SetlistState,
  type TelemetryFrame,
  type UpdateState,
  type AudioState,
  type BackingState,
  type CalibrationState,
  type CatcherState,
  type PracticeState,
  type RecorderState,
  type ModulePresetEntry,
} from '@korvel/bridge';
import type { RequestName } from '@korvel/bridge';
import { LiveReadings } from './frames.ts';
import { Gesture } from './gesture.ts';
import type { MatchState } from './match.ts';
import { PageErrors } from './pageErrors.ts';
import { isMapped, type Edit, type Session } from './session.ts';
import { StartupReport } from './startup.ts';

export type Status = 'connecting' | 'connected' | 'failed' | 'no-bridge';

export class RigStore {
  status = $state<Status>('connecting');
  connectError = $state('');
  hello = $state.raw<Hello | null>(null);
  modules = $state.raw<ModuleManifest[]>([]);
  session = $state.raw<Session>({});
  history = $state.raw<History>({ canUndo: false, canRedo: false, undoLabel: '', redoLabel: '' });
  problems = $state.raw<Problems>({});
  readonly live = new LiveReadings();
  /** Whether the page is on screen; hidden, it watches no telemetry and draws nothing. */
  visible = $state(true);
  presets = $state.raw<PresetEntry[]>([]);
  setlists = $state.raw<SetlistEntry[]>([]);
  setlist = $state.raw<SetlistState>({ active: null });
  recovery = $state.raw<{ savedAt: number; name: string } | null>(null);
  message = $state('');
  selectedTrack = $state(0);
  learning = $state.raw<{ track: string; node: string; param: string } | null>(null);
  tunerOn = $state(false);
  tunerMuted = $state(false);
  update = $state.raw<UpdateState | null>(null);
  audio = $state.raw<AudioState | null>(null);
  calibration = $state.raw<CalibrationState | null>(null);
  recorder = $state.raw<RecorderState | null>(null);
  catcher = $state.raw<CatcherState | null>(null);
  backing = $state.raw<BackingState | null>(null);
  practice = $state.raw<PracticeState | null>(null);
  modulePresets = $state.raw<ModulePresetEntry[]>([]);
  match = $state.raw<MatchState | null>(null);
  /** The side panel shown. */
  panel = $state('Presets');

  readonly client: EngineClient | null;
  readonly mirror: SessionMirror;
  readonly telemetry: Telemetry;
  readonly errors: PageErrors;
  readonly startup: StartupReport;
  private watched = '';

  constructor(bridge: PageBridge | null) {
    this.client = bridge ? new EngineClient(bridge) : null;
    const request = <T>(name: RequestName, argument?: unknown): Promise<Envelope<T>> =>
      this.client ? this.client.request<T>(name, argument) : Promise.resolve({ ok: false, error: 'no engine' });
    this.mirror = new SessionMirror(() => request<SessionState>('session.snapshot'));
    this.telemetry = new Telemetry((topics) => request('telemetry.watch', { topics }));
    this.errors = new PageErrors((line) => void request('diagnostics.log', line));
    this.startup = new StartupReport((argument) => void request('app.startup', argument));
    this.mirror.subscribe(() => {
      this.session = this.mirror.document as Session;
      this.history = this.mirror.history;
      // A learnt mapping arrives as an edit of the session: learning is over.
      const learning = this.learning;
      if (learning && isMapped(this.session, learning.track, learning.node, learning.param)) this.learning = null;
      this.rewatch();
    });
    this.telemetry.subscribe((t) => this.live.receive(t.values));
  }

  manifests = $derived(new Map(this.modules.map((m) => [m.id, m])));

  async start(): Promise<void> {
    const client = this.client;
    if (!client) {
      this.status = 'no-bridge';
      return;
    }
    client.on('session.patch', (p) => this.mirror.receive(p as SessionPatch));
    client.on('engine.problems', (p) => (this.problems = (p ?? {}) as Problems));
    client.on('engine.hello', (p) => (this.hello = p as Hello));
    client.on('telemetry.frame', (p) => this.telemetry.receive(p as TelemetryFrame));
    client.on('presets.changed', () => void this.loadPresets());
    client.on('packs.changed', () => void this.loadModules());
    client.on('setlists.changed', () => void this.loadSetlists());
    client.on('modulePresets.changed', () => void this.loadModulePresets());
    client.on('setlist.changed', (p) => (this.setlist = p as SetlistState));
    client.on('update.changed', (p) => (this.update = p as UpdateState));
    client.on('audio.changed', (p) => (this.audio = p as AudioState));
    client.on('calibration.changed', (p) => (this.calibration = p as CalibrationState));
    client.on('recorder.changed', (p) => (this.recorder = p as RecorderState));
    client.on('catcher.changed', (p) => (this.catcher = p as CatcherState));
    client.on('backing.changed', (p) => (this.backing = p as BackingState));
    client.on('practice.changed', () => void this.loadPractice());
    client.on('match.changed', (p) => (this.match = p as MatchState));

    const reply = await client.connect();
    if (!reply.ok) {
      this.status = 'failed';
      this.connectError = reply.error;
      return;
    }
    this.hello = reply.value.hello;
    this.modules = reply.value.modules;
    this.problems = reply.value.problems ?? {};
    this.mirror.reset(reply.value.session);
    this.status = 'connected';
    this.rewatch();
    void this.loadPresets();
    void this.loadSetlists();
    void this.loadModulePresets();
    this.loadAppParts();
    void client.request<{ recovery: { savedAt: number; name: string } | null }>('recovery.get').then((r) => {
      if (r.ok) this.recovery = r.value.recovery;
    });
  }

  /** Whether the host offers what a capability flag names. */
  has(flag: string): boolean {
    return this.hello?.capabilities[flag] === true;
  }

  /** Runs a request and shows its failure text; the value on success, else null. */
  async ask<T>(name: RequestName, argument?: unknown): Promise<T | null> {
    if (!this.client) return null;
    const reply = await this.client.request<T>(name, argument);
    if (reply.ok) return reply.value;
    this.message = reply.error;
    return null;
  }

  async dispatch(intent: Intent): Promise<boolean> {
    return (await this.ask('session.dispatch', intent)) !== null;
  }

  commit(edit: Edit | null): Promise<boolean> {
    if (!edit) return Promise.resolve(false);
    return this.dispatch({ kind: 'commit', label: edit.label, operations: edit.operations });
  }

  /** A drag of one control: one undo step, its commits paced by the display. */
  gesture(label: string, edit: (value: number) => Edit | null): Gesture {
    return new Gesture((intent) => this.dispatch(intent), label, edit);
  }

  /** The page went off screen or came back: the engine stops sending live numbers meanwhile. */
  setVisible(visible: boolean): void {
    if (visible === this.visible) return;
    this.visible = visible;
    this.watched = '';
    this.rewatch();
  }

  undo(): void {
    if (this.history.canUndo) void this.dispatch({ kind: 'undo' });
  }

  redo(): void {
    if (this.history.canRedo) void this.dispatch({ kind: 'redo' });
  }

  /** The state of each part of the app that the host offers. */
  loadAppParts(): void {
    const load = <T>(flag: string, name: RequestName, keep: (value: T) => void) => {
      if (this.has(flag)) void this.ask<T>(name).then((value) => value && keep(value));
    };
    load<UpdateState>('updater', 'update.get', (v) => (this.update = v));
    load<AudioState>('audioSettings', 'audio.get', (v) => (this.audio = v));
    load<CalibrationState>('calibration', 'calibration.get', (v) => (this.calibration = v));
    load<RecorderState>('recorder', 'recorder.get', (v) => (this.recorder = v));
    load<CatcherState>('catcher', 'catcher.get', (v) => (this.catcher = v));
    load<BackingState>('backing', 'backing.get', (v) => (this.backing = v));
    load<MatchState>('toneMatch', 'match.get', (v) => (this.match = v));
    if (this.has('practiceLog')) void this.loadPractice();
  }

  async loadPractice(): Promise<void> {
    const value = await this.ask<PracticeState>('practice.get', { days: 30 });
    if (value) this.practice = value;
  }

  async loadModulePresets(refresh = false): Promise<void> {
    const value = await this.ask<{ presets: ModulePresetEntry[] }>('modulePreset.list', refresh ? { refresh: true } : {});
    if (value) this.modulePresets = value.presets;
  }

  async loadModules(): Promise<void> {
    const value = await this.ask<{ modules: ModuleManifest[] }>('modules.list');
    if (value) this.modules = value.modules;
  }

  async loadPresets(refresh = false): Promise<void> {
    const value = await this.ask<{ presets: PresetEntry[] }>('preset.list', refresh ? { refresh: true } : {});
    if (value) this.presets = value.presets;
  }

  async loadSetlists(): Promise<void> {
    const value = await this.ask<SetlistState & { setlists: SetlistEntry[] }>('setlist.list', {});
    if (value) {
      this.setlists = value.setlists;
      this.setlist = { active: value.active };
    }
  }

  /** The topics the page shows now; watched again only when they change. */
  rewatch(): void {
    if (this.status !== 'connected') return;
    if (!this.visible) {
      if (this.watched !== 'hidden') void this.telemetry.watch([]);
      this.watched = 'hidden';
      return;
    }
    const topics = ['meter:input', 'meter:output', 'master', 'cpu', 'transport', 'trainer', 'diag'];
    const tracks = Array.isArray(this.session.tracks) ? this.session.tracks : [];
    const track = tracks[this.selectedTrack] ?? tracks[0];
    if (this.has('recorder')) topics.push('recorder');
    if (this.has('backing')) topics.push('backing');
    if (this.tunerOn && track) topics.push(`tuner:${track.id}${this.tunerMuted ? ':muted' : ''}`);
    const manifests = this.manifests;
    for (const t of tracks)
      for (const node of t.rig?.nodes ?? [])
        if ((manifests.get(node.module)?.readings.length ?? 0) > 0) topics.push(`node:${t.id}:${node.id}`);
    const key = topics.join('\n');
    if (key === this.watched) return;
    this.watched = key;
    void this.telemetry.watch(topics);
  }
}
