// Module descriptions and a session for the fake engine, shaped as the engine writes them.

import type { JsonObject, ModuleManifest, ParamManifest } from '../protocol.ts';

type ParamOptions = Partial<Omit<ParamManifest, 'range'>> & Partial<ParamManifest['range']>;

export function param(id: string, name: string, options: ParamOptions = {}): ParamManifest {
  return {
    id,
    name,
    kind: options.kind ?? 'continuous',
    unit: options.unit ?? 'none',
    range: {
      min: options.min ?? 0,
      max: options.max ?? 10,
      step: options.step ?? 0,
      mapping: options.mapping ?? 'linear',
      skew: options.skew ?? 1,
    },
    default: options.default ?? 5,
    choices: options.choices ?? [],
    decimals: options.decimals ?? -1,
    group: options.group ?? '',
    flags: { automatable: true, hidden: false, momentary: false, ...(options.flags ?? {}) },
  };
}

function manifest(id: string, name: string, category: string, params: ParamManifest[], extra: Partial<ModuleManifest> = {}): ModuleManifest {
  return {
    id,
    version: 1,
    name,
    category,
    tags: [],
    description: '',
    face: `faces/${id.split('.').pop()}.gear.json`,
    pack: '',
    params,
    assets: [],
    readings: [],
    listed: true,
    ...extra,
  };
}

export function fakeModules(): ModuleManifest[] {
  return [
    manifest('core.drive.overdrive', 'Overdrive', 'drive', [
      param('drive', 'Drive', { max: 10, default: 5, decimals: 1 }),
      param('tone', 'Tone', { max: 10, default: 5, decimals: 1 }),
      param('level', 'Level', { min: -24, max: 12, default: 0, unit: 'decibels', decimals: 1 }),
    ]),
    manifest('core.drive.fuzz', 'Fuzz', 'drive', [param('fuzz', 'Fuzz', { default: 7 })]),
    manifest('core.amp.tube', 'Tube Amp', 'amp', [
      param('gain', 'Gain', { default: 4 }),
      param('bass', 'Bass', { default: 5 }),
      param('master', 'Master', { min: -60, max: 0, default: -12, unit: 'decibels', decimals: 1 }),
      param('channel', 'Channel', { kind: 'choice', min: 0, max: 2, step: 1, default: 0, choices: ['Clean', 'Crunch', 'Lead'] }),
      param('bright', 'Bright', { kind: 'toggle', min: 0, max: 1, step: 1, default: 0 }),
    ]),
    manifest('core.cab.cabinet', 'Cabinet', 'cab', [param('mix', 'Mix', { max: 100, default: 100, unit: 'percent' })], {
      assets: [{ id: 'ir', name: 'Impulse response', kinds: ['ir'], default: '' }],
    }),
    manifest('core.delay.delay', 'Delay', 'delay', [
      param('time', 'Time', { min: 20, max: 2000, default: 400, unit: 'milliseconds', mapping: 'logarithmic', decimals: 0 }),
      param('feedback', 'Feedback', { max: 100, default: 35, unit: 'percent', decimals: 0 }),
      param('voices', 'Voices', { kind: 'integer', min: 1, max: 4, step: 1, default: 1 }),
    ]),
    manifest('core.dynamics.gate', 'Noise Gate', 'dynamics', [
      param('threshold', 'Threshold', { min: -90, max: 0, default: -60, unit: 'decibels', decimals: 1 }),
    ], { readings: [{ id: 'reduction', name: 'Reduction', kind: 'level', unit: 'decibels', min: -60, max: 0, size: 1 }] }),
    manifest('core.utility.hidden', 'Hidden', 'utility', [], { listed: false }),
  ];
}

export function fakeTrack(id: string, name: string): JsonObject {
  return {
    id,
    name,
    input: { channels: [0] },
    rig: { nodes: [], connections: [{ from: 'input', to: 'output' }] },
    gain: 0,
    pan: 0,
    mute: false,
    solo: false,
  };
}

export function fakeSession(): JsonObject {
  return {
    version: 1,
    tracks: [fakeTrack('track-1', 'Guitar')],
    master: { gain: 0, limiter: true },
    transport: { tempo: 120, timeSignature: [4, 4] },
    mappings: [],
    ui: {},
  };
}
