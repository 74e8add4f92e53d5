// The first start: an empty rig that no preset has filled yet, and the few factory presets
// the page offers to start from.

import type { PresetEntry } from '@korvel/bridge';
import { nodesOf, tracksOf, type Session } from './session.ts';

/** No preset opened and no module in any track: what a new user meets. */
export function isFirstStart(session: Session): boolean {
  return !session.ui?.presetName && !session.ui?.presetPath && tracksOf(session).every((t) => nodesOf(t).length === 0);
}

/** One factory preset of each category (the first by name), categories in order, at most `most`. */
export function starterPresets(presets: readonly PresetEntry[], most = 4): PresetEntry[] {
  const byCategory = new Map<string, PresetEntry>();
  for (const p of [...presets].filter((p) => p.source === 'factory').sort((a, b) => a.meta.name.localeCompare(b.meta.name))) {
    const category = p.meta.category ?? '';
    if (!byCategory.has(category)) byCategory.set(category, p);
  }
  return [...byCategory.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([, p]) => p).slice(0, most);
}
