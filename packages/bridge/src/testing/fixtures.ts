// Module descriptions and a session for the fake engine, shaped as the engine writes them.

import { listedModules } from '../generated/modules.ts';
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

/** The modules the fake engine offers: every one the real engine lists, as it describes
 * them, and one unlisted module of a category nothing listed has, which the page must not
 * offer. */
export function fakeModules(): ModuleManifest[] {
  const hidden: ModuleManifest = {
    id: 'test.unlisted.hidden',
    version: 1,
    name: 'Hidden',
    category: 'unlisted',
    tags: [],
    description: '',
    face: '',
    pack: '',
    params: [],
    assets: [],
    readings: [],
    listed: false,
  };
  return [...structuredClone(listedModules), hidden];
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
