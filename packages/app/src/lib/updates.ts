// What the update panel says about the host's update state.

import type { UpdateState } from '@korvel/bridge';

/** The host part of the update feed's address, which is all the page shows of it. */
export function feedHost(url: string): string {
  const match = /^[a-z][a-z0-9+.-]*:\/\/([^/?#@]*@)?([^/?#:]+)/i.exec(url);
  return match ? match[2]! : url;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function busyText(busy: string | null): string {
  if (busy === 'checking') return 'Looking for updates…';
  if (busy === 'downloading') return 'Downloading the update…';
  return busy ?? '';
}

/** What the one install button does now, or null when there is nothing to install. */
export type InstallStep = 'install' | 'show' | 'queued';

export function installStep(state: UpdateState): InstallStep | null {
  if (!state.staged) return null;
  if (state.staged.kind === 'manual') return 'show';
  return state.installOnQuit ? 'queued' : 'install';
}

export function checkedText(checkedAt: number | null, now = Date.now()): string {
  if (checkedAt === null) return 'Never looked for updates.';
  const minutes = Math.floor((now / 1000 - checkedAt) / 60);
  if (minutes < 1) return 'Last looked just now.';
  if (minutes < 60) return `Last looked ${minutes} min ago.`;
  return `Last looked on ${new Date(checkedAt * 1000).toISOString().slice(0, 10)}.`;
}
