// The sidebar's list of the current account's saved locations.

import { Icon } from "../components/Icon";
import type { AccountLocation } from "../ipc/types";
import { locationLabel, locationTitle } from "../panes/checks";

export const NO_LOCATIONS_HINT = "No locations yet. Add a bucket, or a folder inside one, that you can open directly.";

export interface LocationsListProps {
  locations: readonly AccountLocation[];
  // None: the list is not shown.
  accountLabel: string | null;
  selectedId: string | null;
  onSelect: (location: AccountLocation) => void;
  onAdd: () => void;
}

export function LocationsList({ locations, accountLabel, selectedId, onSelect, onAdd }: LocationsListProps) {
  if (accountLabel === null) return null;
  return (
    <section className="sidebar__section" aria-labelledby="locations-heading">
      <h2 className="sidebar__heading">
        <span id="locations-heading">Locations</span>
        <button
          type="button"
          className="btn btn--quiet btn--small sidebar__add"
          aria-label="Add location"
          title="Add location"
          onClick={onAdd}
        >
          <Icon name="add" size="sm" />
          <span className="sidebar__add-text">Add location</span>
        </button>
      </h2>
      {locations.length === 0 ? (
        <p className="sidebar__hint">{NO_LOCATIONS_HINT}</p>
      ) : (
        <ul className="buckets" aria-labelledby="locations-heading">
          {locations.map((l) => {
            const title = locationTitle(l);
            return (
              <li key={l.locationId}>
                <button
                  type="button"
                  className="bucket"
                  aria-current={l.locationId === selectedId ? "true" : undefined}
                  aria-label={title}
                  title={title}
                  onClick={() => onSelect(l)}
                >
                  <span className="bucket__name">{locationLabel(l)}</span>
                  {l.region ? <span className="bucket__region">{l.region}</span> : null}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
