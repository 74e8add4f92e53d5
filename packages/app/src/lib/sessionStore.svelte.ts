// The page's connection to the engine and the session it mirrors: the document, its undo
// history and problems, the module list, the live numbers and what the page itself shows
// (the selected track, the side panel, a message), with the requests that edit the
// session. The libraries and the host's parts keep their own state beside it.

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
  type Problems,
  type RequestName,
  type SessionPatch,
  type SessionState,
  type TelemetryFrame,
} from '@korvel/bridge';
import { LiveReadings } from './frames.ts';
import { Painters } from './painters.ts';
import { Gesture } from './gesture.ts';
import { PageErrors } from './pageErrors.ts';
import { isMapped, type Edit, type Session } from './session.ts';
import { StartupReport } from './startup.ts';

export type Status = 'connecting' | 'connected' | 'failed' | 'no-bridge';

/** Runs a request and shows its failure text; the value on success, else null. */
export type Ask = <T>(name: RequestName, argument?: unknown) => Promise<T | null>;

export class SessionStore {
  status = $state<Status>('connecting');
  connectError = $state('');
  hello = $state.raw<Hello | null>(null);
  modules = $state.raw<ModuleManifest[]>([]);
  session = $state.raw<Session>({});
  history = $state.raw<History>({ canUndo: false, canRedo: false, undoLabel: '', redoLabel: '' });
  problems = $state.raw<Problems>({});
  readonly live = new LiveReadings();
  /** The meters, figures and graphs drawn straight from the telemetry, once per frame. */
  readonly painters = new Painters();
  private paintedRevision = -1;
  /** Whether the page is on screen; hidden, it watches no telemetry and draws nothing. */
  visible = $state(true);
  recovery = $state.raw<{ savedAt: number; name: string } | null>(null);
  message = $state('');
  selectedTrack = $state(0);
  learning = $state.raw<{ track: string; node: string; param: string } | null>(null);
  tunerOn = $state(false);
  tunerMuted = $state(false);
  #panel = $state('Presets');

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
    // Hidden, the page draws nothing: a frame still on its way (or a printed figure whose
    // quarter second comes later) asks for no animation frame.
    this.telemetry.subscribe((t) => {
      if (!this.visible) return;
      this.live.receive(t.values);
      if (t.revision === this.paintedRevision) return;
      this.paintedRevision = t.revision;
      this.painters.request();
    });
  }

  manifests = $derived(new Map(this.modules.map((m) => [m.id, m])));

  /** The side panel shown. The live numbers only a panel shows are watched while it is shown. */
  get panel(): string {
    return this.#panel;
  }

  set panel(name: string) {
    this.#panel = name;
    this.rewatch();
  }

  /** Follows the engine's session, module and telemetry events. */
  protected listen(client: EngineClient): void {
    client.on('session.patch', (p) => this.mirror.receive(p as SessionPatch));
    client.on('engine.problems', (p) => (this.problems = (p ?? {}) as Problems));
    client.on('engine.hello', (p) => (this.hello = p as Hello));
    client.on('telemetry.frame', (p) => this.telemetry.receive(p as TelemetryFrame));
    client.on('packs.changed', () => void this.loadModules());
  }

  /** Connects and takes the engine's first state; false when the engine refused. */
  protected async connect(client: EngineClient): Promise<boolean> {
    const reply = await client.connect();
    if (!reply.ok) {
      this.status = 'failed';
      this.connectError = reply.error;
      return false;
    }
    this.hello = reply.value.hello;
    this.modules = reply.value.modules;
    this.problems = reply.value.problems ?? {};
    this.mirror.reset(reply.value.session);
    this.status = 'connected';
    this.rewatch();
    return true;
  }

  /** Whether a session from before a crash waits to be restored. */
  protected loadRecovery(client: EngineClient): void {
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
    const value = await this.ask<{ revision: number; notes?: string[] }>('session.dispatch', intent);
    // An edit that the engine took but cannot play (a rig whose wires loop) comes with notes.
    if (value?.notes?.length) this.message = value.notes.join(' ');
    return value !== null;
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

  async loadModules(): Promise<void> {
    const value = await this.ask<{ modules: ModuleManifest[] }>('modules.list');
    if (value) this.modules = value.modules;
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
    if (this.has('recorder') && this.#panel === 'Takes') topics.push('recorder');
    if (this.has('backing') && this.#panel === 'Backing') topics.push('backing');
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
