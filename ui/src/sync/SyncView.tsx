import { EmptyState } from "../components/placeholders";

// The main area while the sync view is shown.
export function SyncView() {
  return (
    <div className="sync" data-testid="sync-view">
      <EmptyState icon="sync" title="Sync jobs" hint="No sync jobs yet." />
    </div>
  );
}
