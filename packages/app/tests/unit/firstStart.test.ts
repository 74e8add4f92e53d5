import { describe, expect, it } from 'vitest';
import type { PresetEntry } from '@korvel/bridge';
import { fakeSession } from '@korvel/bridge/testing';
import { isFirstStart, starterPresets } from '../../src/lib/firstStart.ts';
import type { Session } from '../../src/lib/session.ts';

const preset = (name: string, category: string, source: PresetEntry['source'] = 'factory'): PresetEntry => ({
  path: `presets/${name}.kvpreset`,
  source,
  kind: 'session',
  meta: { name, category } as PresetEntry['meta'],
  modules: [],
  modified: 0,
});

describe('the first start', () => {
  it('is an empty rig that no preset has filled', () => {
    const empty = fakeSession() as Session;
    expect(isFirstStart(empty)).toBe(true);
    expect(isFirstStart({ ...empty, ui: { presetName: 'British Crunch' } })).toBe(false);
    const filled = structuredClone(empty);
    filled.tracks![0]!.rig!.nodes = [{ id: 'amp', module: 'core.gear.glasshouse' }];
    expect(isFirstStart(filled)).toBe(false);
  });

  it('offers one factory preset of each category, never a user one', () => {
    const list = [preset('Zed Lead', 'Lead'), preset('Aurora Swells', 'Ambient'), preset('Glass Clean', 'Clean'), preset('Mine', 'Blues', 'user'), preset('Airy Lead', 'Lead'), preset('Dusty', 'Crunch')];
    expect(starterPresets(list, 3).map((p) => p.meta.name)).toEqual(['Aurora Swells', 'Glass Clean', 'Dusty']);
    expect(starterPresets(list).map((p) => p.meta.name)).toEqual(['Aurora Swells', 'Glass Clean', 'Dusty', 'Airy Lead']);
  });
});
