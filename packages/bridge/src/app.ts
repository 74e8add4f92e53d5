// What the standalone app's own parts report to the page: the sound card and its
// calibration, the recorder with its takes and riff catcher, the backing track, the
// practice log and the page's menus in the native menu bar.

export interface AudioSettings {
  driver: string;
  input: string;
  output: string;
  inputChannels: number[];
  sampleRate: number;
  bufferSize: number;
  feedbackConfirmed: boolean;
  midiInputsOff: string[];
}

export interface AudioDevice {
  inputChannels: string[];
  outputChannels: string[];
  sampleRates: number[];
  bufferSizes: number[];
  sampleRate: number;
  bufferSize: number;
  callbackSize: number;
  driverLatency: { input: number; output: number };
  xruns: number | null;
  latencyMs: { input: number; output: number; roundTrip: number };
  /** The rig's own latency in frames, also reported to the sound server. */
  rigLatency?: number;
}

export interface AudioState {
  drivers: { name: string; inputs: string[]; outputs: string[] }[];
  settings: AudioSettings;
  midiInputs: { name: string; enabled: boolean }[];
  device: AudioDevice | null;
  silence: 'none' | 'inputMissing' | 'feedbackRisk' | 'permissionDenied';
  separateClocks: boolean;
  error: string | null;
  /** Set while a lost sound card is being reopened, and once it is back. */
  notice?: string | null;
}

export type CalibrationStep = 'input' | 'buffer' | 'level' | 'quiet';

export interface CalibrationState {
  firstRun: boolean;
  saved: Record<string, unknown> | null;
  pending: Record<string, unknown>;
  step: CalibrationStep | null;
  progress: number;
  input: { devices: string[]; device: string; channels: { name: string; levelDb: number }[]; found: number | null; done: boolean } | null;
  buffer: { trials: { size: number; ms: number; dropouts: number; done: boolean }[]; chosen: number | null; done: boolean } | null;
  level: { liveDb: number; done: boolean; peakDb?: number; trimDb?: number; advice?: 'silent' | 'quiet' | 'ok' | 'clipping' } | null;
  quiet: { liveDb: number; done: boolean; noiseFloorDb?: number; gateDb?: number; humHz?: number } | null;
}

export interface Take {
  id: string;
  name: string;
  kind: 'recorded' | 'captured' | 'reamped' | 'imported';
  created: number;
  seconds: number;
  sampleRate: number;
  inputs: number;
  latency: number;
  dropped: number;
  from: string;
  hasDi: boolean;
  hasProcessed: boolean;
}

export interface RecorderState {
  recording: boolean;
  take: string | null;
  dropped: number;
  playing: { take: string; source: 'processed' | 'di'; loop: boolean } | null;
  rendering: string | null;
  captureSeconds: number;
  folder: string;
  importing: boolean;
  error: string | null;
  takes: Take[];
}

export interface CatcherState {
  on: boolean;
  seconds: number;
  minSeconds: number;
  maxSeconds: number;
  memory: number;
  keeping: boolean;
  last: string | null;
  error: string | null;
}

export interface BackingState {
  track: { name: string; format: string; sampleRate: number; channels: number; seconds: number; overview: number[] } | null;
  loading: string | null;
  choosing: boolean;
  error: string | null;
  playing: boolean;
  loop: { on: boolean; start: number; end: number };
  speed: number;
  pitch: number;
  levelDb: number;
  follow: boolean;
}

export type EarKind = 'intervals' | 'chords' | 'scales' | 'melodies';

export interface PracticeState {
  today: string;
  days: { date: string; seconds: number }[];
  todaySeconds: number;
  totalSeconds: number;
  goalMinutes: number;
  streak: number;
  presets: { name: string; seconds: number }[];
  playing: boolean;
  ear: { date: string; kind: EarKind; asked: number; right: number; seconds: number }[];
}

export interface MenuItem {
  command: string;
  label: string;
  shortcut?: string;
  enabled?: boolean;
  checked?: boolean;
  separatorBefore?: boolean;
}

export interface Menu {
  id: string;
  title: string;
  items: MenuItem[];
}
