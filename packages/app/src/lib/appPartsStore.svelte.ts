// The page's share of the host's own parts: updates, the sound card and its calibration,
// the recorder and riff catcher, the backing track, the practice log and tone matching.
// Each is loaded only when the host offers it, and follows the host's change events.

import type {
  AudioState,
  BackingState,
  CalibrationState,
  CatcherState,
  EngineClient,
  PracticeState,
  RecorderState,
  RequestName,
  UpdateState,
} from '@korvel/bridge';
import type { MatchState } from './match.ts';
import type { Ask } from './sessionStore.svelte.ts';

export class AppPartsStore {
  update = $state.raw<UpdateState | null>(null);
  audio = $state.raw<AudioState | null>(null);
  calibration = $state.raw<CalibrationState | null>(null);
  recorder = $state.raw<RecorderState | null>(null);
  catcher = $state.raw<CatcherState | null>(null);
  backing = $state.raw<BackingState | null>(null);
  practice = $state.raw<PracticeState | null>(null);
  match = $state.raw<MatchState | null>(null);

  constructor(
    private readonly ask: Ask,
    private readonly has: (flag: string) => boolean,
  ) {}

  listen(client: EngineClient): void {
    client.on('update.changed', (p) => (this.update = p as UpdateState));
    client.on('audio.changed', (p) => (this.audio = p as AudioState));
    client.on('calibration.changed', (p) => (this.calibration = p as CalibrationState));
    client.on('recorder.changed', (p) => (this.recorder = p as RecorderState));
    client.on('catcher.changed', (p) => (this.catcher = p as CatcherState));
    client.on('backing.changed', (p) => (this.backing = p as BackingState));
    client.on('practice.changed', () => void this.loadPractice());
    client.on('match.changed', (p) => (this.match = p as MatchState));
  }

  /** The state of each part that the host offers. */
  load(): void {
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
}
