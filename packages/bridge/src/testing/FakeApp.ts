// The standalone app's own parts as the fake engine plays them: the sound card and its
// calibration, the recorder with takes and riff catcher, the backing track, the practice
// log and the menu bar. Each answers with the app's texts and sends its change event; a
// test moves them further with the plain fields and `emit`.

import type { AudioState, BackingState, CalibrationState, CatcherState, Menu, PracticeState, RecorderState, Take } from '../app.ts';
import type { Reply } from './FakeEngine.ts';

const ok = (value: unknown = {}): Reply => ({ ok: true, value });
const fail = (error: string): Reply => ({ ok: false, error });
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isInteger = (v: unknown): v is number => isNumber(v) && Number.isInteger(v);

export function fakeTake(id: string, name: string, seconds = 12.5, kind: Take['kind'] = 'recorded'): Take {
  return { id, name, kind, created: 1_800_000_000, seconds, sampleRate: 48000, inputs: 1, latency: 0, dropped: 0, from: '', hasDi: true, hasProcessed: kind !== 'imported' };
}

export function fakeAudioState(): AudioState {
  return {
    drivers: [
      { name: 'JACK', inputs: ['system'], outputs: ['system'] },
      { name: 'PulseAudio', inputs: ['Built-in Microphone', 'USB Interface'], outputs: ['Built-in Speakers', 'USB Interface'] },
    ],
    settings: { driver: 'JACK', input: 'system', output: 'system', inputChannels: [0], sampleRate: 0, bufferSize: 0, feedbackConfirmed: false, midiInputsOff: [] },
    midiInputs: [{ name: 'Pedalboard', enabled: true }],
    device: {
      inputChannels: ['capture_1', 'capture_2'],
      outputChannels: ['playback_1', 'playback_2'],
      sampleRates: [48000],
      bufferSizes: [64, 128, 256, 512],
      sampleRate: 48000,
      bufferSize: 256,
      callbackSize: 256,
      driverLatency: { input: 0, output: 0 },
      xruns: 0,
      latencyMs: { input: 5.3, output: 5.3, roundTrip: 10.7 },
    },
    silence: 'none',
    separateClocks: false,
    error: null,
  };
}

export function fakeCalibrationState(): CalibrationState {
  return { firstRun: true, saved: null, pending: {}, step: null, progress: 0, input: null, buffer: null, level: null, quiet: null };
}

export function fakeBackingState(): BackingState {
  return { track: null, loading: null, choosing: false, error: null, playing: false, loop: { on: false, start: 0, end: 0 }, speed: 1, pitch: 0, levelDb: 0, follow: false };
}

const settingsKeys = ['driver', 'input', 'output', 'inputChannels', 'sampleRate', 'bufferSize', 'feedbackConfirmed', 'midiInputsOff'] as const;
const earKinds = ['intervals', 'chords', 'scales', 'melodies'];

export class FakeApp {
  audio: AudioState = fakeAudioState();
  calibration: CalibrationState = fakeCalibrationState();
  recorder: RecorderState = { recording: false, take: null, dropped: 0, playing: null, rendering: null, captureSeconds: 0, folder: '/home/player/.local/share/Korvel/Takes', importing: false, error: null, takes: [] };
  catcher: CatcherState = { on: false, seconds: 60, minSeconds: 30, maxSeconds: 300, memory: 0, keeping: false, last: null, error: null };
  backing: BackingState = fakeBackingState();
  practice: PracticeState = { today: '2026-12-16', days: [], todaySeconds: 0, totalSeconds: 0, goalMinutes: 0, streak: 0, presets: [], playing: false, ear: [] };
  /** What "app.setMenu" last set; null before the first. */
  menus: Menu[] | null = null;
  /** Folders the host was asked to show, files the export wrote. */
  readonly revealed: string[] = [];
  readonly exported: string[] = [];
  /** The path the practice log's save panel answers with; null is a cancel. */
  exportPath: string | null = '/home/player/Documents/Practice log 2026-12-16.csv';
  private takeCount = 0;

  constructor(private readonly emitEvent: (event: string, payload: unknown) => void) {}

  /** Sends the change event of one part with its current state. */
  emit(part: 'audio' | 'calibration' | 'recorder' | 'catcher' | 'backing' | 'practice'): void {
    const payload = part === 'practice' ? {} : this[part];
    this.emitEvent(`${part}.changed`, payload);
  }

  /** A choice in the native menu bar. */
  choose(command: string): void {
    this.emitEvent('menu.command', { command });
  }

  handle(name: string, argument: unknown, offers: (flag: string) => boolean): Reply | undefined {
    if ((name === 'audio.get' || name === 'audio.set') && offers('audioSettings')) return this.audioRequest(name, argument);
    if (name.startsWith('calibration.') && offers('calibration')) return this.calibrationRequest(name, argument);
    if ((name.startsWith('recorder.') || name.startsWith('takes.')) && offers('recorder')) return this.recorderRequest(name, argument);
    if (name.startsWith('catcher.') && offers('catcher')) return this.catcherRequest(name, argument);
    if (name === 'practice.export' && offers('practiceExport')) return this.exportPractice();
    if (name.startsWith('practice.') && offers('practiceLog')) return this.practiceRequest(name, argument);
    if (name.startsWith('backing.') && offers('backing')) return this.backingRequest(name, argument);
    if (name === 'app.setMenu' && offers('nativeMenu')) return this.setMenu(argument);
    return undefined;
  }

  private audioRequest(name: string, argument: unknown): Reply {
    if (name === 'audio.get') return ok(this.audio);
    if (!isObject(argument)) return fail("'audio.set' needs an object of settings");
    const settings = { ...this.audio.settings } as Record<string, unknown>;
    for (const key of settingsKeys) if (key in argument) settings[key] = argument[key];
    if ('driver' in argument) {
      if (!('input' in argument)) settings.input = '';
      if (!('output' in argument)) settings.output = '';
    }
    this.audio = { ...this.audio, settings: settings as unknown as AudioState['settings'] };
    if (this.audio.device && isInteger(argument.bufferSize) && argument.bufferSize > 0) {
      const size = argument.bufferSize;
      const ms = Math.round((size / this.audio.device.sampleRate) * 10000) / 10;
      this.audio.device = { ...this.audio.device, bufferSize: size, latencyMs: { input: ms, output: ms, roundTrip: Math.round(ms * 20) / 10 } };
    }
    this.emit('audio');
    return ok(this.audio);
  }

  private calibrationRequest(name: string, argument: unknown): Reply {
    const c = this.calibration;
    switch (name) {
      case 'calibration.get':
        return ok(c);
      case 'calibration.start': {
        const step = isObject(argument) ? argument.step : undefined;
        if (step !== 'input' && step !== 'buffer' && step !== 'level' && step !== 'quiet') return fail("'step' must be 'input', 'buffer', 'level' or 'quiet'");
        this.calibration = { ...c, step, progress: 0 };
        break;
      }
      case 'calibration.stop':
        this.calibration = { ...c, step: null };
        break;
      case 'calibration.finish': {
        const keep = isObject(argument) && argument.keep === true;
        this.calibration = { ...c, step: null, firstRun: false, saved: keep ? c.pending : (c.saved ?? {}) };
        break;
      }
      default:
        return fail('not a setup request');
    }
    this.emit('calibration');
    return ok(this.calibration);
  }

  private recorderRequest(name: string, argument: unknown): Reply {
    const r = this.recorder;
    const id = isObject(argument) && typeof argument.id === 'string' ? argument.id : '';
    const find = () => r.takes.find((t) => t.id === id);
    switch (name) {
      case 'recorder.get':
        return ok(r);
      case 'recorder.record': {
        if (!isObject(argument) || typeof argument.on !== 'boolean') return fail("'recorder.record' needs 'on': true or false");
        if (argument.on && !r.recording) {
          this.takeCount += 1;
          this.recorder = { ...r, recording: true, take: `take-${this.takeCount}` };
        } else if (!argument.on && r.recording) {
          const take = fakeTake(r.take ?? '', `Take ${this.takeCount}`, 8);
          this.recorder = { ...r, recording: false, take: null, takes: [take, ...r.takes] };
        }
        break;
      }
      case 'recorder.capture': {
        const kept = this.catcherRequest('catcher.keep', null);
        return kept.ok ? ok(this.recorder) : kept;
      }
      case 'takes.play': {
        const source = isObject(argument) ? argument.source : undefined;
        if (source !== 'di' && source !== 'processed') return fail(`'takes.play' needs 'source': "di" or "processed"`);
        if (!find()) return fail(`no take '${id}'`);
        this.recorder = { ...r, playing: { take: id, source, loop: isObject(argument) && argument.loop === true } };
        break;
      }
      case 'takes.stop':
        this.recorder = { ...r, playing: null };
        break;
      case 'takes.render':
        if (!find()) return fail(`no take '${id}'`);
        this.recorder = { ...r, rendering: id };
        break;
      case 'takes.rename': {
        const newName = isObject(argument) && typeof argument.name === 'string' ? argument.name : '';
        if (!find()) return fail(`no take '${id}'`);
        if (newName.trim() === '') return fail('a take needs a name');
        this.recorder = { ...r, takes: r.takes.map((t) => (t.id === id ? { ...t, name: newName } : t)) };
        break;
      }
      case 'takes.remove':
        if (r.take === id) return fail('the take is being recorded');
        if (r.rendering === id) return fail('the take is being re-amped');
        if (!find()) return fail(`no take '${id}'`);
        this.recorder = { ...r, playing: r.playing?.take === id ? null : r.playing, takes: r.takes.filter((t) => t.id !== id) };
        break;
      case 'takes.reveal':
        if (id !== '' && !find()) return fail(`no take '${id}'`);
        this.revealed.push(id === '' ? r.folder : `${r.folder}/${id}`);
        return ok(r);
      case 'takes.import': {
        const file = isObject(argument) && typeof argument.file === 'string' ? argument.file : '';
        if (file === '') {
          this.recorder = { ...r, importing: true };
          break;
        }
        this.takeCount += 1;
        const base = file.split('/').pop() ?? file;
        this.recorder = { ...r, takes: [fakeTake(`take-${this.takeCount}`, base.replace(/\.[^.]*$/, ''), 30, 'imported'), ...r.takes] };
        break;
      }
      default:
        return fail(`unknown request '${name}'`);
    }
    this.emit('recorder');
    return ok(this.recorder);
  }

  private catcherRequest(name: string, argument: unknown): Reply {
    if (argument !== null && !isObject(argument)) return fail(`'${name}' takes an object`);
    const a = argument ?? {};
    const c = this.catcher;
    if (name === 'catcher.get') return ok(c);
    if (name === 'catcher.set') {
      if ('on' in a && typeof a.on !== 'boolean') return fail("'catcher.set' takes 'on': true or false");
      if ('seconds' in a && !(isNumber(a.seconds) && a.seconds >= 30 && a.seconds <= 300)) return fail("'catcher.set' takes 'seconds' from 30 to 300");
      const on = typeof a.on === 'boolean' ? a.on : c.on;
      const seconds = isNumber(a.seconds) ? a.seconds : c.seconds;
      this.catcher = { ...c, on, seconds, memory: on ? Math.round(seconds * 48000) * 16 : 0 };
      this.recorder = { ...this.recorder, captureSeconds: on ? seconds : 0 };
    } else if (name === 'catcher.keep') {
      if ('seconds' in a && !(isNumber(a.seconds) && a.seconds > 0)) return fail("'catcher.keep' takes 'seconds' above 0");
      if (!c.on) return fail('the riff catcher is off');
      this.takeCount += 1;
      const id = `riff-${this.takeCount}`;
      this.catcher = { ...c, last: id };
      this.recorder = { ...this.recorder, takes: [fakeTake(id, `Riff ${this.takeCount}`, isNumber(a.seconds) ? a.seconds : c.seconds, 'captured'), ...this.recorder.takes] };
      this.emit('recorder');
    } else return fail(`unknown request '${name}'`);
    this.emit('catcher');
    return ok(this.catcher);
  }

  private backingRequest(name: string, argument: unknown): Reply {
    const b = this.backing;
    switch (name) {
      case 'backing.get':
        return ok(b);
      case 'backing.open': {
        if (isObject(argument) && 'take' in argument) {
          const take = this.recorder.takes.find((t) => t.id === argument.take);
          if (!take) return fail('no such take');
          this.load(`${take.name}.wav`, take.seconds);
        } else if (isObject(argument) && 'file' in argument) {
          if (typeof argument.file !== 'string' || argument.file === '') return fail("'file' must name an audio file");
          this.load(argument.file.split('/').pop() ?? argument.file, 180);
        } else this.backing = { ...b, choosing: true };
        break;
      }
      case 'backing.set': {
        const error = this.setBacking(argument);
        if (error) return fail(error);
        break;
      }
      case 'backing.close':
        this.backing = { ...b, track: null, error: null, playing: false, loop: { ...b.loop, on: false } };
        break;
      default:
        return fail(`unknown request '${name}'`);
    }
    this.emit('backing');
    return ok(this.backing);
  }

  private load(name: string, seconds: number): void {
    const overview = Array.from({ length: 60 }, (_, i) => Math.round(Math.abs(Math.sin(i / 4)) * 1000) / 1000);
    this.backing = { ...this.backing, choosing: false, error: null, playing: false, track: { name, format: 'WAV', sampleRate: 48000, channels: 2, seconds, overview }, loop: { on: false, start: 0, end: seconds } };
  }

  private setBacking(argument: unknown): string | null {
    if (!isObject(argument)) return "'backing.set' needs an object of settings";
    for (const key of ['position', 'speed', 'pitch', 'levelDb']) if (key in argument && !isNumber(argument[key])) return `'${key}' must be a number`;
    for (const key of ['playing', 'follow']) if (key in argument && typeof argument[key] !== 'boolean') return `'${key}' must be true or false`;
    const b = { ...this.backing };
    if ('loop' in argument) {
      const loop = argument.loop;
      if (!isObject(loop)) return `'loop' must be an object: {"on", "start", "end"}`;
      if ('on' in loop && typeof loop.on !== 'boolean') return "'loop.on' must be true or false";
      for (const key of ['start', 'end']) if (key in loop && !isNumber(loop[key])) return `'loop.${key}' must be a number of seconds`;
      const next = { ...b.loop, ...(loop as Partial<BackingState['loop']>) };
      const length = b.track?.seconds ?? 0;
      if (!(next.start >= 0 && next.end <= length + 0.001 && next.end - next.start >= 0.05)) return 'the loop must lie inside the track and be at least 50 ms long';
      b.loop = { ...next, end: Math.min(next.end, length) };
    }
    const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
    if (isNumber(argument.speed)) b.speed = clamp(argument.speed, 0.5, 1.5);
    if (isNumber(argument.pitch)) b.pitch = clamp(argument.pitch, -12, 12);
    if (isNumber(argument.levelDb)) b.levelDb = clamp(argument.levelDb, -60, 6);
    if (typeof argument.follow === 'boolean') b.follow = argument.follow;
    if ('position' in argument && !b.track) return 'no backing track is loaded';
    if (argument.playing === true && !b.track) return 'no backing track is loaded';
    if (typeof argument.playing === 'boolean') b.playing = argument.playing;
    this.backing = b;
    return null;
  }

  private practiceRequest(name: string, argument: unknown): Reply {
    const names = ['practice.get', 'practice.clear', 'practice.setGoal', 'practice.csv', 'practice.ear', 'practice.earResults'];
    if (!names.includes(name)) return fail(`not a practice log request: '${name}'`);
    if (argument !== null && !isObject(argument)) return fail(`'${name}' takes an object`);
    const a = argument ?? {};
    if (name === 'practice.earResults') return ok({ items: [] });
    if (name === 'practice.csv') return ok({ name: `Practice log ${this.practice.today}.csv`, csv: 'date,minutes,practised,tempo reached (bpm),speed reached (%),ear trainer\r\n' });
    if ('days' in a && !(isInteger(a.days) && a.days >= 1 && a.days <= 366)) return fail(`'${name}' takes 'days' from 1 to 366`);
    const p = this.practice;
    if (name === 'practice.setGoal') {
      if (!(isInteger(a.minutes) && a.minutes >= 0 && a.minutes <= 600)) return fail(`'${name}' takes 'minutes' from 0 to 600`);
      this.practice = { ...p, goalMinutes: a.minutes };
    } else if (name === 'practice.ear') {
      if (typeof a.kind !== 'string' || !earKinds.includes(a.kind)) return fail(`'practice.ear' needs 'kind', "intervals", "chords", "scales" or "melodies"`);
      if (!(isInteger(a.asked) && a.asked >= 1 && a.asked <= 10000)) return fail("'asked' is the questions asked, 1 to 10000");
      if (!(isInteger(a.right) && a.right >= 0 && a.right <= a.asked)) return fail("'right' is the questions answered right, 0 to 'asked'");
      if ('seconds' in a && !(isNumber(a.seconds) && a.seconds >= 0 && a.seconds <= 86400)) return fail("'seconds' is 0 to 86400");
      const session = { date: p.today, kind: a.kind as PracticeState['ear'][number]['kind'], asked: a.asked, right: a.right, seconds: isNumber(a.seconds) ? Math.round(a.seconds * 10) / 10 : 0 };
      this.practice = { ...p, ear: [session, ...p.ear].slice(0, 50) };
    } else if (name === 'practice.clear') {
      this.practice = { ...p, days: p.days.map((d) => ({ ...d, seconds: 0 })), todaySeconds: 0, totalSeconds: 0, streak: 0, presets: [], ear: [] };
    }
    if (name !== 'practice.get') this.emit('practice');
    return ok(this.days(isInteger(a.days) ? a.days : 30));
  }

  /** The state with exactly `count` days, the last being today. */
  days(count: number): PracticeState {
    const p = this.practice;
    const today = Date.parse(`${p.today}T00:00:00Z`);
    const days = Array.from({ length: count }, (_, i) => {
      const date = new Date(today - (count - 1 - i) * 86_400_000).toISOString().slice(0, 10);
      return { date, seconds: p.days.find((d) => d.date === date)?.seconds ?? 0 };
    });
    return { ...p, days };
  }

  private exportPractice(): Reply {
    const path = this.exportPath;
    if (path !== null) this.exported.push(path);
    return ok({ path });
  }

  private setMenu(argument: unknown): Reply {
    if (!isObject(argument) || !Array.isArray(argument.menus)) return fail("'app.setMenu' needs a list of 'menus'");
    for (const menu of argument.menus) {
      if (!isObject(menu) || !Array.isArray(menu.items)) return fail("each menu needs a 'title' and 'items'");
      if (!menu.items.every(isObject)) return fail('each menu item is an object');
    }
    this.menus = argument.menus as Menu[];
    return ok({});
  }
}
