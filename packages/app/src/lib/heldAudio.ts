// What a module's saved held audio holds. The looper hands out its loop as it took it in at
// its place in the rig, before its own Loop Level and before everything after it (the rest
// of the chain, the track and master levels and the limiter): the file can be louder or
// quieter than the loop as heard, and the message after saving says why.

import type { ModuleManifest } from '@korvel/bridge';
import { nodesOf, paramValue, type Track } from './session.ts';

/** Where a node sits: the names of what feeds it and, following its first wire each time, of
 * what follows it up to the output (at most eight steps). */
function surroundings(track: Track, id: string, nameOf: (id: string) => string): { before: string; after: string[] } {
  const wires = Array.isArray(track.rig?.connections) ? track.rig.connections : [];
  const feed = wires.find((c) => c.to === id)?.from;
  const after: string[] = [];
  for (let at = id, steps = 0; steps < 8; ++steps) {
    const next = wires.find((c) => c.from === at)?.to;
    if (next === undefined || next === 'output' || next === id) break;
    after.push(nameOf(next));
    at = next;
  }
  return { before: feed === undefined || feed === 'input' ? 'the input' : nameOf(feed), after };
}

const list = (items: string[]) => (items.length < 2 ? items.join('') : `${items.slice(0, -1).join(', ')} and ${items.at(-1)}`);

/** The message after a module's held audio was saved to `path`. */
export function heldAudioSaved(track: Track, nodeId: string, manifest: ModuleManifest, manifests: Map<string, ModuleManifest>, path: string): string {
  const what = (manifest.heldAudio || 'audio').toLowerCase();
  const node = nodesOf(track).find((n) => n.id === nodeId);
  const nameOf = (id: string) => {
    const other = nodesOf(track).find((n) => n.id === id);
    return other ? (manifests.get(other.module)?.name ?? other.module) : id;
  };
  const { before, after } = surroundings(track, nodeId, nameOf);
  const level = manifest.params.find((p) => p.id === 'level' && p.unit === 'decibels');
  const db = level && node ? paramValue(track, node, level) : 0;
  const heard = [
    ...(db !== 0 ? [`its ${level!.name} (${db > 0 ? '+' : ''}${db.toFixed(1)} dB)`] : []),
    ...after,
    'the track and master levels',
    'the limiter',
  ];
  return `Saved the ${what} to ${path}. It holds the ${what} as ${manifest.name} took it in, after ${before}; what you hear also passes ${list(heard)}, so the file can be louder or quieter than the ${what} as heard.`;
}
