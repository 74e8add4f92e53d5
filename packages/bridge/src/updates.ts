// The app's self-update state as the host reports it, in replies to the update requests
// and in "update.changed".

export interface UpdateRelease {
  version: string;
  channel: 'stable' | 'beta';
  date: string;
  notes: string;
  page: string;
  size: number;
}

export interface UpdateState {
  version: string;
  platform: string;
  url: string;
  channel: 'stable' | 'beta';
  autoCheck: boolean;
  asked: boolean;
  busy: string | null;
  checkedAt: number | null;
  error: string | null;
  available: UpdateRelease | null;
  staged: { version: string; kind: string; file: string } | null;
  installOnQuit: boolean;
  whatsNew: { version: string; notes: string } | null;
}
