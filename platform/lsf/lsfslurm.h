/*
 * What the library adds to LSF's API when it serves it from a Slurm cluster
 * (LSF_LOCAL_BACKEND=slurm; README.md maps each call and field to Slurm).
 *
 * Which cluster: the slurm.conf that SLURM_CONF names; without SLURM_CONF,
 * the one-node cluster of scripts/slurm-up.sh when it runs
 * (LSFSLURM_LOCAL_CONF), else Slurm's own default (/etc/slurm/slurm.conf).
 * The library talks to it with libslurm as the calling user: munge proves who
 * asks and Slurm decides what that user may do. When the configuration is
 * missing or one libslurm cannot take (checked in a short-lived child process
 * before the first libslurm call, since libslurm would end the process), or
 * slurmctld cannot be reached, calls fail with lsberrno LSBE_CONN_REFUSED
 * (base calls: lserrno LSE_LIM_DOWN) and the text says why.
 *
 * Pending reasons: each is Slurm's own, LSFSLURM_PEND_REASON plus Slurm's
 * reason number (enum job_state_reason); lsb_pendreason gives Slurm's text
 * for it ("Resources", "PartitionDown", "BeginTime", ...).
 *
 * The local service's controls (lsflocal_*) are not Slurm's: with this back
 * end they fail with LSBE_PERMISSION; lsflocal_ping says whether slurmctld
 * answers.
 */
#ifndef LSFSLURM_H
#define LSFSLURM_H

#define LSFSLURM_PEND_REASON 20000
#define LSFSLURM_LOCAL_CONF "/run/slurm-local/slurm.conf"

#endif
