// The shapes the engine and the host exchange with the page. Only what the page reads is
// typed; everything else passes through as `unknown`.

export { protocolVersion, emittedEvents, type EventName } from './generated/protocol.ts';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

/** Every reply: a value, or a failure text (with an optional machine-readable code). */
export type Envelope<T = unknown> =
  | { ok: true; value: T }
  | { ok: false; error: string; code?: string };

export type Listener = (payload: unknown) => void;

/** What the host puts on `window.__KV__`. Its promises resolve with the whole envelope. */
export interface PageBridge {
  request(name: string, argument?: unknown): Promise<unknown>;
  on(event: string, listener: Listener): () => void;
  receive?(message: unknown): void;
}

export type OperationKind = 'set' | 'insert' | 'remove' | 'move';

export interface Operation {
  op: OperationKind;
  path: string;
  from?: string;
  value?: unknown;
}

export type IntentKind = 'commit' | 'undo' | 'redo' | 'beginGesture' | 'endGesture' | 'cancelGesture';

export interface Intent {
  kind: IntentKind;
  label?: string;
  operations?: Operation[];
}

export interface History {
  canUndo: boolean;
  canRedo: boolean;
  undoLabel: string;
  redoLabel: string;
}

export interface SessionState {
  revision: number;
  document: JsonObject;
  history: History;
}

export interface SessionPatch {
  revision: number;
  source: 'commit' | 'undo' | 'redo' | 'load';
  label: string;
  operations: Operation[];
  history: History;
}

export interface Capabilities {
  [flag: string]: boolean | undefined;
  licences?: boolean;
  feedback?: boolean;
  exportAudio?: boolean;
  toneMatch?: boolean;
}

export interface Hello {
  protocolVersion: number;
  engineVersion: string;
  host: string;
  format: string;
  sampleRate: number;
  blockSize: number;
  inputChannels: number;
  maxTracks: number;
  capabilities: Capabilities;
}

export type ParamKindName = 'continuous' | 'integer' | 'toggle' | 'choice';
export type UnitName =
  | 'none'
  | 'decibels'
  | 'hertz'
  | 'milliseconds'
  | 'seconds'
  | 'percent'
  | 'semitones'
  | 'cents'
  | 'beatsPerMinute'
  | 'ratio';
export type MappingName = 'linear' | 'logarithmic' | 'skewed';

export interface ParamManifest {
  id: string;
  name: string;
  kind: ParamKindName;
  unit: UnitName;
  range: { min: number; max: number; step: number; mapping: MappingName; skew: number };
  default: number;
  choices: string[];
  decimals: number;
  group: string;
  flags: { automatable: boolean; hidden: boolean; momentary: boolean; [flag: string]: boolean };
}

export interface AssetSlotManifest {
  id: string;
  name: string;
  kinds: string[];
  default: string;
}

export interface ReadingManifest {
  id: string;
  name: string;
  kind: 'level' | 'spectrum' | 'progress' | 'state' | 'waveform';
  unit: UnitName;
  min: number;
  max: number;
  size: number;
  choices?: string[];
}

export interface ModuleManifest {
  id: string;
  version: number;
  name: string;
  category: string;
  tags: string[];
  description: string;
  face: string;
  pack: string;
  params: ParamManifest[];
  assets: AssetSlotManifest[];
  readings: ReadingManifest[];
  /** What audio the module holds and can hand out to be saved ("Loop"); empty when none. */
  heldAudio?: string;
  listed: boolean;
}

/** Track id to the problem texts of its last rebuild; healthy tracks are absent. */
export type Problems = Record<string, string[]>;

export interface ConnectReply {
  hello: Hello;
  modules: ModuleManifest[];
  session: SessionState;
  problems: Problems;
}

export interface PresetMeta {
  name: string;
  author?: string;
  category?: string;
  genres?: string[];
  tags?: string[];
  description?: string;
}

export interface PresetEntry {
  path: string;
  source: 'user' | 'pack' | 'factory';
  kind: 'rig' | 'session';
  meta: PresetMeta;
  modules: string[];
  modified: number;
}

export interface SetlistStep {
  preset: string;
  scene?: number | null;
  tempo?: number | null;
  key?: string;
  notes?: string;
}

export interface Setlist {
  format?: number;
  name: string;
  programChange?: boolean;
  steps: SetlistStep[];
}

export interface SetlistState {
  active: null | { path: string; step: number; problem: string | null; setlist: Setlist };
}

export interface SetlistEntry {
  path: string;
  source: 'user' | 'pack' | 'factory';
  modified: number;
  setlist: Setlist;
}

export interface AssetFile {
  path: string;
  kind: string;
  source: 'user' | 'pack' | 'factory';
  note?: string;
  load?: number;
}

export interface TelemetryFrame {
  values: Record<string, unknown>;
  changes?: Record<string, number[]>;
}
