export const PRESIGN_EXPIRY_CHOICES = [
  { seconds: 900, label: "15 minutes" },
  { seconds: 3600, label: "1 hour" },
  { seconds: 43200, label: "12 hours" },
  { seconds: 86400, label: "1 day" },
  { seconds: 604800, label: "7 days" },
] as const;
